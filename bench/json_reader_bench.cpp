// JSON readers on the message that matters: a "send" carrying a 20 MB Czech invoice import, as
// the agent's own writer escapes it (< > & as \u003c \u003e \u0026, the way Go's encoder does)
// and with only the escapes JSON requires. Each reader takes the "xml" member into a string.
// Used to choose the agent's JSON library; not shipped. Boost.JSON (libboost-json-dev) and
// simdjson (libsimdjson-dev, a library the cross build cannot get) are measured when installed.
//   json_reader_bench [--runs N]
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#ifdef TORVAK_BENCH_BOOST_JSON
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#endif
#ifdef TORVAK_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "bridge_documents.h"
#include "common/deadline.h"
#include "common/json_reader.h"
#include "link/protocol.h"

namespace torvak::bench {
namespace {

using Seconds = std::chrono::duration<double>;
constexpr double kMB = 1 << 20;
// Must be at least 1, as the medians index into a list of this length; main clamps what the user
// gives.
int runs = 7;

// Storing each result in a volatile keeps the compiler from dropping the timed work.
volatile std::size_t sink = 0;

// Includes the freeing of whatever `work` builds, since that happens before it returns. With 7
// runs the result is the fourth fastest; with an even number it is the slower of the two middle
// ones.
double medianSeconds(const std::function<std::size_t()>& work) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    sink = sink + work();
    times.push_back(Seconds(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// ---- nlohmann: the SAX reader (the agent's reader before RapidJSON) ----

struct NlohmannXml : nlohmann::json_sax<nlohmann::json> {
  std::string xml;
  // True only between the key "xml" and the value that follows it.
  bool takeNext = false;
  // The comma clears the flag first and then returns true, which tells the parser to go on; false
  // would stop it. Any value other than a string thus uses up the flag without being taken.
  bool null() override { return takeNext = false, true; }
  bool boolean(bool) override { return takeNext = false, true; }
  bool number_integer(number_integer_t) override { return takeNext = false, true; }
  bool number_unsigned(number_unsigned_t) override { return takeNext = false, true; }
  bool number_float(number_float_t, const string_t&) override { return takeNext = false, true; }
  bool string(string_t& value) override {
    // The parser hands over its own string by reference, so moving it out spares a copy of the 20
    // MB text.
    if (takeNext) xml = std::move(value);
    return takeNext = false, true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return takeNext = false, true; }
  // Parsed as takeNext = (name == "xml"), then true. Depth is not looked at: with several "xml"
  // strings in a message, the last one read stays.
  bool key(string_t& name) override { return takeNext = name == "xml", true; }
  bool end_object() override { return true; }
  // Clearing here keeps the strings of an array under "xml" from being taken as its text.
  bool start_array(std::size_t) override { return takeNext = false, true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

std::size_t nlohmannSax(std::string_view json) {
  NlohmannXml sax;
  // Aborts on a refused message, so that a reader which gave up early cannot appear as a fast one.
  if (!nlohmann::json::sax_parse(json, &sax)) std::abort();
  return sax.xml.size();
}

// ---- RapidJSON ----

struct RapidXml {
  std::string xml;
  bool takeNext = false;
  bool Null() { return takeNext = false, true; }
  bool Bool(bool) { return takeNext = false, true; }
  bool Int(int) { return takeNext = false, true; }
  bool Uint(unsigned) { return takeNext = false, true; }
  bool Int64(int64_t) { return takeNext = false, true; }
  bool Uint64(uint64_t) { return takeNext = false, true; }
  bool Double(double) { return takeNext = false, true; }
  // With kParseNumbersAsStringsFlag numbers arrive here as text, and the typed number methods
  // above are not called.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return takeNext = false, true; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    // Copied with its length, because the text belongs to the reader and may hold a zero character
    // from an escape.
    if (takeNext) xml.assign(text, length);
    return takeNext = false, true;
  }
  bool StartObject() { return takeNext = false, true; }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    return takeNext = std::string_view(text, length) == "xml", true;
  }
  bool EndObject(rapidjson::SizeType) { return true; }
  bool StartArray() { return takeNext = false, true; }
  bool EndArray(rapidjson::SizeType) { return true; }
  void Restart() { xml.clear(); }
};

// RapidJSON's own UTF-8 check, which refuses a message with an invalid byte.
std::size_t rapidStrict(std::string_view json) {
  RapidXml handler;
  // Bounded by a length, so the view needs no terminating zero.
  rapidjson::MemoryStream input(json.data(), json.size());
  rapidjson::Reader reader;
  // Iterative parsing keeps nesting off the call stack, stopping when done leaves text after the
  // root value unread, and numbers kept as strings skip their conversion. The last flag adds the
  // UTF-8 check.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  if (reader.Parse<kFlags>(input, handler).IsError()) std::abort();
  return handler.xml.size();
}

// No UTF-8 check at all: invalid bytes would pass unchanged (a limit, not a candidate).
std::size_t rapidUnchecked(std::string_view json) {
  RapidXml handler;
  rapidjson::MemoryStream input(json.data(), json.size());
  rapidjson::Reader reader;
  // The same flags as in rapidStrict but for the encoding check, so the difference between the two
  // times is the price of that check.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(input, handler).IsError()) std::abort();
  return handler.xml.size();
}

// The agent's reading rules on RapidJSON (common/json_reader.h).
std::size_t rapidLenient(std::string_view json) {
  RapidXml handler;
  if (!json::readJson(json, handler, "bench").ok()) std::abort();
  return handler.xml.size();
}

#ifdef TORVAK_BENCH_BOOST_JSON
namespace bj = boost::json;

struct BoostXml {
  // The parser takes its size limits from these four constants; the largest size_t value means
  // none of them stops a 20 MB string.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  std::string xml, key;
  bool takeNext = false;
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return takeNext = false, true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return takeNext = false, true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  // Boost.JSON may deliver a key in pieces, the last one through on_key. "xml" might come as "x"
  // and "ml", so it can only be compared once joined.
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
    key.append(part.data(), part.size());
    takeNext = key == "xml";
    // Without this the next key would be appended to the old one and never match.
    key.clear();
    return true;
  }
  // Leaves takeNext set, as further pieces of the same string follow; on_string takes the last
  // piece and clears it.
  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    if (takeNext) xml.append(part.data(), part.size());
    return true;
  }
  bool on_string(bj::string_view part, std::size_t, bj::error_code&) {
    if (takeNext) xml.append(part.data(), part.size());
    return takeNext = false, true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return takeNext = false, true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return takeNext = false, true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return takeNext = false, true; }
  bool on_bool(bool, bj::error_code&) { return takeNext = false, true; }
  bool on_null(bj::error_code&) { return takeNext = false, true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

std::size_t boostJson(std::string_view json, bool allowInvalidUtf8) {
  bj::parse_options options;
  // Raises the nesting limit to 1048576 levels, well above the library's default.
  options.max_depth = 1 << 20;
  options.allow_invalid_utf8 = allowInvalidUtf8;
  // The parser builds and owns its handler, hence the reading back through handler() below.
  bj::basic_parser<BoostXml> parser(options);
  bj::error_code ec;
  // The first argument says that no more input follows, so a message cut short is reported as an
  // error.
  parser.write_some(false, json.data(), json.size(), ec);
  if (ec) std::abort();
  return parser.handler().xml.size();
}
#endif

#ifdef TORVAK_BENCH_SIMDJSON
std::size_t simdjsonDom(std::string_view json) {
  // Static, so that its buffers are kept from run to run and later runs need not allocate them
  // again.
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size()).get(doc)) std::abort();
  std::string_view xml;
  if (doc["xml"].get(xml)) std::abort();
  // The view points into the parser's own storage, valid only until the next parse. The copy also
  // puts this reader on equal terms with the others, which end with a string of their own.
  return std::string(xml).size();
}
#endif

std::string plainMessage(const std::string& xml) {
  // Only what JSON requires: the quotation mark, the backslash and control characters.
  std::string out = R"({"type":"send","requestId":"r1","xml":")";
  // A quotation mark becomes two bytes, \" , and a line feed becomes the two characters \n. Line
  // feeds are the only control characters in the invoice document; `<`, `>` and `&` pass
  // unchanged, which is what sets this form apart from the agent's.
  for (char c : xml) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  // Closes the xml string and adds the same server settings that main puts into the SendMessage,
  // so both forms carry the same content.
  out +=
      R"(","mserver":{"host":"127.0.0.1","port":5336,"username":"A","password":"p","useHttps":false}})";
  return out;
}

// The read loop's reading: a message of its own, used up; its copy is made before the clock runs.
double medianInPlaceSeconds(const std::string& json) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    std::string message = json;
    auto start = Clock::now();
    ReadMessage read = readMessage(std::move(message));
    times.push_back(Seconds(Clock::now() - start).count());
    // Read after the clock has stopped; std::get throws if the record is not a decoded send.
    // `read` is also freed outside the timed span, unlike the results in medianSeconds.
    sink = sink + std::get<Decoded<SendMessage>>(read.record).record.XML.size();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void measure(const char* form, const std::string& json) {
  double mb = static_cast<double>(json.size()) / kMB;
  std::printf("%s, %.1f MB message, median of %d runs:\n", form, mb, runs);
  auto line = [&](const char* what, const std::function<std::size_t()>& work) {
    double seconds = medianSeconds(work);
    std::printf("  %-58s %8.1f ms %7.0f MB/s\n", what, seconds * 1e3, mb / seconds);
  };
  line("copy of the message (the limit)", [&] { return std::string(json).size(); });
  // Goes over the message with two calls, type first and then the record; the line after it times
  // the second call alone, so the difference shows what finding the type costs.
  line("agent: readMessageType + readSendMessage", [&] {
    return readMessageType(json).value().size() + readSendMessage(json).record.XML.size();
  });
  line("agent: readSendMessage alone", [&] { return readSendMessage(json).record.XML.size(); });
  // Printed by hand, because `line` would put the copy of the message inside the timed work.
  double inPlace = medianInPlaceSeconds(json);
  std::printf("  %-58s %8.1f ms %7.0f MB/s\n", "agent: readMessage in place (the read loop's)",
              inPlace * 1e3, mb / inPlace);
  line("nlohmann SAX alone (refuses bad UTF-8)", [&] { return nlohmannSax(json); });
  line("RapidJSON, its UTF-8 check (refuses bad UTF-8)", [&] { return rapidStrict(json); });
  line("RapidJSON, no UTF-8 check (bad UTF-8 passes)", [&] { return rapidUnchecked(json); });
  line("RapidJSON, lenient UTF-8 run copy (json::readJson)", [&] { return rapidLenient(json); });
#ifdef TORVAK_BENCH_BOOST_JSON
  line("Boost.JSON basic_parser (refuses bad UTF-8)", [&] { return boostJson(json, false); });
  line("Boost.JSON basic_parser, allow_invalid_utf8", [&] { return boostJson(json, true); });
#endif
#ifdef TORVAK_BENCH_SIMDJSON
  line("simdjson DOM, native only (refuses bad UTF-8)", [&] { return simdjsonDom(json); });
#endif
}

}  // namespace
}  // namespace torvak::bench

int main(int argc, char** argv) {
  using namespace torvak;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, which the clamp turns into one run. A trailing
      // --runs without a value falls through to the usage text.
      bench::runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: json_reader_bench [--runs N]\n");
      return 2;
    }
  }
  std::string xml = bench::czechInvoiceDocument(20u << 20);
  // `xml` is copied in, not moved, as plainMessage needs the same document below.
  SendMessage send{
      .Type = "send",
      .RequestID = "r1",
      .XML = xml,
      .MServer = {.Host = "127.0.0.1", .Port = 5336, .Username = "A", .Password = "p"}};
  bench::measure("as the agent writes it (< > & escaped)", writeMessage(send));
  bench::measure("with only the escapes JSON requires", bench::plainMessage(xml));
  return 0;
}
