/*
 * Builds two large texts, an invoice import and a response pack, by appending generated items to a
 * fixed head until the asked size is reached and then closing the root element. Each builder
 * starts its own generator from the same seed and hands it by reference to the functions that
 * append, so a draw depends on the draws before it. Adding, dropping or moving one draw therefore
 * changes the text after it, and timings from before and after no longer concern the same bytes.
 * The text is UTF-8 throughout, even in the pack whose head names Windows-1250.
 */
#include "bridge_documents.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace torvak::bench {

namespace {

// Small and fixed, so that every run builds the same bytes.
class Lcg {
 public:
  uint32_t next() {
    // Unsigned arithmetic wraps modulo 2^64, which is the modulus this generator relies on. The
    // low bits of such a state repeat after short periods, so only the top 31 are handed out:
    // results run from 0 to 2^31 - 1.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Uses up one draw and returns a reference into `items`, so the array must outlive the result;
  // the tables below are constants and do.
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[next() % N];
  }

 private:
  uint64_t state_ = 20240315;
};

// The benchmark converts these texts to Windows-1250 and stops if that fails, so a new text may
// only use characters that code page has. The array length must match the list: a larger one would
// be filled up with empty views, which pick could return.
constexpr std::array<std::string_view, 16> kItemTexts = {
    "Oprava střešní krytiny – výměna poškozených tašek",
    "Řezivo smrkové, hoblované 50×100 mm",
    "Cement portlandský CEM II 32,5 R, pytel 25 kg",
    "Šroub do dřeva, zápustná hlava 5×60 – balení 200 ks",
    "Montáž sádrokartonových příček vč. úprav",
    "Úklid staveniště po dokončení prací",
    "Lepidlo na obklady „flexibilní“ C2TE, 25 kg",
    "Těsnicí páska butylová – 10 m",
    "Izolace z minerální vaty 100 mm, balík",
    "Dveře vnitřní plné, dub přírodní, 80 P",
    "Kabel CYKY-J 3×2,5 – metráž",
    "Barva fasádní silikonová bílá, 15 l",
    "Kotva chemická pro beton, 300 ml",
    "Doprava materiálu na stavbu (Žďár nad Sázavou)",
    "Pronájem lešení – týdenní sazba",
    "Dlažba keramická šedá 30×30 cm, mrazuvzdorná",
};

constexpr std::array<std::string_view, 6> kUnits = {"ks", "m", "kg", "bal", "hod", "m2"};

constexpr std::array<std::string_view, 6> kCompanies = {
    "Stavebniny Černý s.r.o.", "Dřevo Kůrka a syn, v.o.s.", "Železářství U Tří lvů",
    "Ústecká obchodní, a.s.",  "Řemesla Šťastný s.r.o.",    "Elektro Hořejší",
};

constexpr std::array<std::string_view, 6> kCities = {
    "České Budějovice", "Ústí nad Labem", "Plzeň", "Hradec Králové", "Žďár nad Sázavou", "Brno",
};

constexpr std::array<std::string_view, 5> kStreets = {
    "Žižkova 1250/7", "Náměstí Míru 3", "Třída Svobody 45", "Křižíkova 88", "U Sádek 12",
};

// Declares the three prefixes (dat, inv, typ) that the appended invoices use; without them the
// document would not be namespace-well-formed.
constexpr std::string_view kDataPackHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<dat:dataPack version=\"2.0\" id=\"Usr01\" ico=\"12345678\" application=\"TORVAK OCR\" "
    "note=\"Import faktur přijatých\" "
    "xmlns:dat=\"http://www.stormware.cz/schema/version_2/data.xsd\" "
    "xmlns:inv=\"http://www.stormware.cz/schema/version_2/invoice.xsd\" "
    "xmlns:typ=\"http://www.stormware.cz/schema/version_2/type.xsd\">\n";

std::string number(uint32_t value) {
  return std::to_string(value);
}

// One draw gives 0.00 to 19999.99. The two decimals are written digit by digit to keep leading
// zeros: 120705 cents give "1207." then 12070 % 10 = 0 and 120705 % 10 = 5, so "1207.05".
std::string price(Lcg& random) {
  uint32_t cents = random.next() % 2000000;
  std::string text = number(cents / 100) + ".";
  text += static_cast<char>('0' + cents / 10 % 10);
  text += static_cast<char>('0' + cents % 10);
  return text;
}

// Takes four draws in a fixed order: text, quantity (1 to 40), unit, price. Separate statements
// keep that order certain.
void appendItem(std::string& out, Lcg& random) {
  out += "        <inv:invoiceItem>\n          <inv:text>";
  out += random.pick(kItemTexts);
  out += "</inv:text>\n          <inv:quantity>" + number(1 + random.next() % 40);
  out += "</inv:quantity>\n          <inv:unit>";
  out += random.pick(kUnits);
  out +=
      "</inv:unit>\n          <inv:payVAT>false</inv:payVAT>\n"
      "          <inv:rateVAT>high</inv:rateVAT>\n"
      "          <inv:homeCurrency>\n            <typ:unitPrice>" +
      price(random) +
      "</typ:unitPrice>\n          </inv:homeCurrency>\n        </inv:invoiceItem>\n";
}

void appendInvoice(std::string& out, Lcg& random, uint32_t index) {
  // `index` feeds both the item's id and its number: 1 gives AD1 and FP240001, so neither repeats
  // within a document.
  out += "  <dat:dataPackItem version=\"2.0\" id=\"AD" + number(index) + "\">\n";
  out +=
      "    <inv:invoice version=\"2.0\">\n      <inv:invoiceHeader>\n"
      "        <inv:invoiceType>receivedInvoice</inv:invoiceType>\n"
      "        <inv:number><typ:numberRequested>FP" +
      number(240000 + index) +
      "</typ:numberRequested></inv:number>\n"
      "        <inv:date>2024-03-15</inv:date>\n"
      "        <inv:text>Faktura za dodávku zboží a služeb</inv:text>\n"
      "        <inv:partnerIdentity>\n          <typ:address>\n            <typ:company>";
  out += random.pick(kCompanies);
  out += "</typ:company>\n            <typ:city>";
  out += random.pick(kCities);
  out += "</typ:city>\n            <typ:street>";
  out += random.pick(kStreets);
  // The sum stays between 10000000 and 99999998, so the number has eight digits whatever is drawn.
  out +=
      "</typ:street>\n            <typ:zip>370 01</typ:zip>\n"
      "            <typ:ico>" +
      number(10000000 + random.next() % 89999999) +
      "</typ:ico>\n          </typ:address>\n        </inv:partnerIdentity>\n"
      "      </inv:invoiceHeader>\n      <inv:invoiceDetail>\n";
  // The count, 5 to 24, is drawn once in the loop's first clause; in the condition it would be
  // drawn anew before each item.
  for (uint32_t item = 0, items = 5 + random.next() % 20; item < items; ++item) {
    appendItem(out, random);
  }
  out += "      </inv:invoiceDetail>\n    </inv:invoice>\n  </dat:dataPackItem>\n";
}

// `{state}` is a placeholder that responsePack must replace before the text is used.
constexpr std::string_view kPackHead =
    "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\r\n"
    "<rsp:responsePack version=\"2.0\" id=\"Usr01\" state=\"{state}\" note=\"\" "
    "programVersion=\"13503.4 SQL (28.11.2023)\" ico=\"12345678\" "
    "key=\"908ba96e-887a-428b-805e-f2e53dac82bb\" "
    "xmlns:rsp=\"http://www.stormware.cz/schema/version_2/response.xsd\" "
    "xmlns:rdc=\"http://www.stormware.cz/schema/version_2/documentresponse.xsd\" "
    "xmlns:typ=\"http://www.stormware.cz/schema/version_2/type.xsd\" "
    "xmlns:inv=\"http://www.stormware.cz/schema/version_2/invoice.xsd\">\r\n";

// A warning that POHODA attaches to an imported invoice, e.g. for a partner it did not know.
void appendImportDetails(std::string& out) {
  out +=
      "        <rdc:importDetails>\r\n          <rdc:detail>\r\n"
      "            <rdc:state>warning</rdc:state>\r\n"
      "            <rdc:errno>104</rdc:errno>\r\n"
      "            <rdc:note>Adresa nebyla v adresáři nalezena, doklad byl uložen bez "
      "vazby na adresář.</rdc:note>\r\n"
      "            <rdc:XPath>/dat:dataPack/dat:dataPackItem/inv:invoice/"
      "inv:invoiceHeader/inv:partnerIdentity</rdc:XPath>\r\n"
      "          </rdc:detail>\r\n        </rdc:importDetails>\r\n";
}

void appendOkItem(std::string& out, Lcg& random, uint32_t index) {
  out += "  <rsp:responsePackItem version=\"2.0\" id=\"AD" + number(index) + "\" state=\"ok\">\r\n";
  out += "    <inv:invoiceResponse version=\"2.0\" state=\"ok\">\r\n";
  // The draw is made for each item, whether or not details follow; about one item in four gets
  // them.
  if (random.next() % 4 == 0) appendImportDetails(out);
  // The first item (index 1) yields id 96 and number 240100001. The benchmark checks both values
  // after parsing, so the bases here and there must change together.
  out += "      <rdc:producedDetails>\r\n        <rdc:id>" + number(95 + index) +
         "</rdc:id>\r\n        <rdc:number>" + number(240100000 + index) +
         "</rdc:number>\r\n      </rdc:producedDetails>\r\n"
         "    </inv:invoiceResponse>\r\n  </rsp:responsePackItem>\r\n";
}

}  // namespace

std::string czechInvoiceDocument(std::size_t size) {
  Lcg random;
  std::string out(kDataPackHead);
  out.reserve(size + 8192);
  // The size is tested before each invoice, so the text passes `size` by less than one invoice
  // plus the closing tag. A `size` below the head's length gives a pack without invoices.
  for (uint32_t index = 1; out.size() < size; ++index) appendInvoice(out, random, index);
  out += "</dat:dataPack>\n";
  return out;
}

std::string responsePack(std::size_t size, bool errorAtEnd) {
  Lcg random;
  std::string out(kPackHead);
  // 7 is the length of "{state}". If the placeholder were gone from the head, find would return
  // npos and replace would throw.
  out.replace(out.find("{state}"), 7, errorAtEnd ? "error" : "ok");
  out.reserve(size + 8192);
  uint32_t index = 1;
  for (; out.size() < size; ++index) appendOkItem(out, random, index);
  if (errorAtEnd) {
    // After the loop `index` is one past the last ok item, so the id stays unique. The note holds
    // &quot; and &#xA;, which a reader has to turn into a quotation mark and a line feed, and sits
    // at the very end so that the whole pack must be searched for it.
    out += "  <rsp:responsePackItem version=\"2.0\" id=\"AD" + number(index) +
           "\" state=\"error\" note=\"Číslo dokladu &quot;FP" + number(240000 + index) +
           "&quot; již existuje.&#xA;Doklad nebyl importován.\"/>\r\n";
  }
  out += "</rsp:responsePack>";
  return out;
}

}  // namespace torvak::bench
