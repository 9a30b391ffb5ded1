/*
 * Checks json_quote, json_number and JsonWriter, both by their exact text and by what the strict
 * reader in json_parse.h gets back from it. Quoting is tested with a table, with names that are
 * easily confused and with all 256 byte values. The last test turns to the reader itself, because
 * reading back proves little if broken JSON is accepted.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_parse.h"

namespace pcaframes {
namespace {

// decoded equals bytes in each row: quoting must lose nothing, even for bytes outside UTF-8.
struct QuoteCase {
  std::string bytes;
  std::string quoted;
  std::string decoded;  // what a JSON reader makes of it
};

// The row with a zero byte gives its length, 5, because a string built from the bare literal would
// end at "nul".
const QuoteCase kQuoteCases[] = {
    {"frame_01.bmp", "\"frame_01.bmp\"", "frame_01.bmp"},
    {"", "\"\"", ""},
    {"a\"b\\c/d", "\"a\\\"b\\\\c/d\"", "a\"b\\c/d"},
    {"tab\there\nnl\rcr", "\"tab\\there\\nnl\\rcr\"", "tab\there\nnl\rcr"},
    {std::string("nul\0x", 5), "\"nul\\u0000x\"", std::string("nul\0x", 5)},
    {"\x01\x1b[31m\x7f", "\"\\u0001\\u001b[31m\\u007f\"", "\x01\x1b[31m\x7f"},
    {"\b\f", "\"\\b\\f\"", "\b\f"},
    // Valid UTF-8 passes unchanged: 2, 3 and 4 byte sequences.
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\"",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
    // Bytes outside valid UTF-8 become lone low surrogates U+DC80..U+DCFF (surrogateescape),
    // which a reader that keeps them (Python: os.fsencode) turns back into the bytes.
    {"caf\xE9.bmp", "\"caf\\udce9.bmp\"", "caf\xE9.bmp"},
    {"\xC0\xAF", "\"\\udcc0\\udcaf\"", "\xC0\xAF"},                                // overlong '/'
    {"\xE0\x80\xAF", "\"\\udce0\\udc80\\udcaf\"", "\xE0\x80\xAF"},                 // overlong
    {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\"", "\xED\xA0\x80"},                 // surrogate
    {"\xE2\x82", "\"\\udce2\\udc82\"", "\xE2\x82"},                                // cut short
    {"\xF4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\"", "\xF4\x90\x80\x80"},  // above U+10FFFF
    {"\xF5x", "\"\\udcf5x\"", "\xF5x"},
    {"\x80\xC3\xA9", "\"\\udc80\xC3\xA9\"", "\x80\xC3\xA9"},  // stray continuation byte
};

TEST(json_quote_test, table) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.quoted);
    const std::string q = json_quote(c.bytes);
    EXPECT_EQ(q, c.quoted);
    const auto parsed = test::parse_json(q);
    // ASSERT rather than EXPECT, since the lines below dereference parsed.
    ASSERT_TRUE(parsed.has_value()) << q;
    ASSERT_EQ(parsed->type, test::Json::Type::string);
    EXPECT_EQ(parsed->string, c.decoded);
  }
}

// The fourth name holds a real backslash followed by udcff, so it would clash with the first if
// backslashes were not escaped. The last is made of U+FFFD, which a decoder that replaces bad
// bytes would give for the first.
TEST(json_quote_test, names_that_differ_never_quote_alike) {
  // k\xff\xfe.bmp is not UTF-8; k\u00ff\u00fe.bmp is, and both once read as "k\u00ff\u00fe.bmp".
  const std::string names[] = {"k\xFF\xFE.bmp", "k\xC3\xBF\xC3\xBE.bmp", "k\xFE\xFF.bmp",
                               "k\\udcff\\udcfe.bmp", "k\xEF\xBF\xBD\xEF\xBF\xBD.bmp"};
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      if (a != b) {
        EXPECT_NE(json_quote(a), json_quote(b)) << a << " and " << b;
      }
    }
    const auto parsed = test::parse_json(json_quote(a));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->string, a);
  }
}

// The y after the byte is no continuation byte, so every byte from 0x80 up is invalid UTF-8 here
// and has to be escaped.
TEST(json_quote_test, every_single_byte_gives_valid_json) {
  // An int, as an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string s = "x";
    s += static_cast<char>(b);
    s += 'y';
    EXPECT_TRUE(test::parse_json(json_quote(s)).has_value());
  }
}

TEST(json_number_test, round_trips_and_drops_non_finite) {
  EXPECT_EQ(json_number(0.0), "0");
  EXPECT_EQ(json_number(-2.5), "-2.5");
  EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "null");
  // 0.1 and 1/3 have no exact binary form, 5e-324 is the smallest positive double and the last
  // value is the lowest finite one.
  for (const double v : {0.1, 1.0 / 3.0, 6.02214076e23, 5e-324, -1.7976931348623157e308}) {
    SCOPED_TRACE(v);
    const auto parsed = test::parse_json(json_number(v));
    ASSERT_TRUE(parsed.has_value());
    // Compared exactly, so the text must carry enough digits to give back the same double.
    EXPECT_EQ(parsed->number, v);
  }
}

TEST(JsonWriter_test, nested_document_parses_back) {
  JsonWriter j;
  j.begin_object();
  j.key("name").value("a\"b");
  j.key("n").value(int32_t{-3});
  j.key("big").value(uint64_t{18446744073709551615u});
  j.key("ok").value(true);
  j.key("none").null();
  j.key("empty_list").begin_array().end_array();
  j.key("empty_obj").begin_object().end_object();
  j.key("rows").begin_array();
  for (int r = 0; r < 2; ++r) {
    j.begin_array();
    // Gives the rows [0, 1.5] and [0.5, 1.5]; the check below reads the first number of the
    // second.
    j.value(0.5 * r).value(1.5);
    j.end_array();
  }
  j.end_array();
  j.key("inner").begin_object().key("x").value(uint32_t{7}).end_object();
  j.end_object();
  const std::string text = j.str();
  SCOPED_TRACE(text);
  // The final newline is white space to the reader, so the text still parses as one document.
  ASSERT_EQ(text.back(), '\n');
  const auto doc = test::parse_json(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["name"].string, "a\"b");
  EXPECT_EQ((*doc)["n"].number, -3);
  EXPECT_EQ((*doc)["ok"].boolean, true);
  EXPECT_EQ((*doc)["none"].type, test::Json::Type::null);
  EXPECT_TRUE((*doc)["empty_list"].array.empty());
  EXPECT_TRUE((*doc)["empty_obj"].object.empty());
  ASSERT_EQ((*doc)["rows"].array.size(), 2u);
  EXPECT_EQ((*doc)["rows"][1][0].number, 0.5);
  EXPECT_EQ((*doc)["inner"]["x"].number, 7);
  // A double would round 2^64 - 1 to 2^64, so the digits are looked for in the text and not in the
  // parsed number.
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
}

TEST(JsonReader_test, rejects_what_is_not_json) {
  // "[1] 2" holds a complete value and fails only on what follows it, while the entry with \xE9 is
  // refused by valid_utf8() before any parsing.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "\"\x01\"", "\"\\x\"", "01",
                          "1.", "nul", "[1] 2", "\"\xE9\"", "\"\\ud800\"", "{\"a\":1,\"a\":2}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(test::parse_json(bad).has_value());
  }
}

}  // namespace
}  // namespace pcaframes
