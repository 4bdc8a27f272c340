"""Documents as the service sends them for import: received invoices in UTF-8, declared so,
with Czech texts. Used by the tests, the demo, the benchmarks and the soak."""
import re

ITEM = """        <inv:invoiceItem>
          <inv:text>{text}</inv:text>
          <inv:quantity>{quantity}</inv:quantity>
          <inv:unit>ks</inv:unit>
          <inv:rateVAT>high</inv:rateVAT>
          <inv:homeCurrency><typ:unitPrice>{price}</typ:unitPrice></inv:homeCurrency>
        </inv:invoiceItem>
"""

TEXTS = ["Oprava střešní krytiny – výměna tašek", "Řezivo smrkové, hoblované 50×100 mm",
         "Šroub do dřeva 5×60 – balení 200 ks", "Lepidlo na obklady „flexibilní“ C2TE",
         "Úklid staveniště po dokončení prací", "Těsnicí páska butylová – 10 m"]


# The supplier's own number of a received invoice: what makes two imports the same document.
ORIGINAL_DOCUMENT = re.compile(r"<inv:originalDocument>([^<]*)</inv:originalDocument>")


def invoice_document(items=24, document_id="AD001", company="Stavebniny Černý s.r.o.",
                     text="Faktura za dodávku zboží a služeb", number=None):
    """One received invoice with `items` lines; with `number`, the supplier's invoice number
    (also its variable symbol), which the mServer simulator counts imports by."""
    numbered = ""
    if number is not None:
        symbol = "".join(ch for ch in str(number) if ch.isdigit())[-10:] or "0"
        numbered = (f"\n        <inv:symVar>{symbol}</inv:symVar>"
                    f"\n        <inv:originalDocument>{number}</inv:originalDocument>")
    lines = "".join(ITEM.format(text=TEXTS[i % len(TEXTS)], quantity=1 + i % 7,
                                price=f"{125 + 37 * i}.50") for i in range(items))
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<dat:dataPack version="2.0" id="Usr01" ico="12345678" application="TORVAK OCR" note="Import faktury"
    xmlns:dat="http://www.stormware.cz/schema/version_2/data.xsd"
    xmlns:inv="http://www.stormware.cz/schema/version_2/invoice.xsd"
    xmlns:typ="http://www.stormware.cz/schema/version_2/type.xsd">
  <dat:dataPackItem version="2.0" id="{document_id}">
    <inv:invoice version="2.0">
      <inv:invoiceHeader>
        <inv:invoiceType>receivedInvoice</inv:invoiceType>{numbered}
        <inv:date>2024-03-15</inv:date>
        <inv:text>{text}</inv:text>
        <inv:partnerIdentity><typ:address>
          <typ:company>{company}</typ:company>
          <typ:city>České Budějovice</typ:city><typ:street>Žižkova 1250/7</typ:street>
          <typ:zip>370 01</typ:zip><typ:ico>25631234</typ:ico>
        </typ:address></inv:partnerIdentity>
      </inv:invoiceHeader>
      <inv:invoiceDetail>
{lines}      </inv:invoiceDetail>
    </inv:invoice>
  </dat:dataPackItem>
</dat:dataPack>
"""


def document_number(text):
    """The supplier's invoice number of a document (text), or None."""
    found = ORIGINAL_DOCUMENT.search(text)
    return found[1] if found else None
