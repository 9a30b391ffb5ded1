#pragma once
// A small streaming JSON writer: objects, arrays, strings, numbers, booleans and null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pcaframes {

// The JSON string literal for `bytes`, quotes included. Valid UTF-8 passes through; '"',
// '\\' and control characters are escaped; every byte that is not part of a valid UTF-8
// sequence becomes \u00XX, the code point of the same number, so file names that are not
// UTF-8 still give valid JSON.
std::string json_quote(std::string_view bytes);

// Shortest text that reads back as the same double; null for NaN and infinities, which
// JSON cannot express.
std::string json_number(double v);

// Where a JsonWriter's document goes when it is not made into text: each element as the
// writer is given it, in document order.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void number(double v) = 0;  // NaN and infinities included
  virtual void integer(int64_t v) = 0;
  virtual void unsigned_integer(uint64_t v) = 0;
  virtual void boolean(bool v) = 0;
  virtual void null() = 0;
};

class JsonWriter {
 public:
  JsonWriter() = default;
  // The document handed to `sink` instead of made into text (str() is then empty).
  explicit JsonWriter(JsonSink& sink) : sink_(&sink) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(double v);
  JsonWriter& value(int64_t v);
  JsonWriter& value(int32_t v) { return value(int64_t{v}); }
  JsonWriter& value(uint32_t v) { return value(int64_t{v}); }
  JsonWriter& value(uint64_t v);
  JsonWriter& value(bool v);
  JsonWriter& null();

  // The document, indented by two spaces per level, ending in a newline.
  std::string str() const { return out_ + "\n"; }

 private:
  void before_value();
  void open(char c);
  void close(char c);

  JsonSink* sink_ = nullptr;
  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace pcaframes
