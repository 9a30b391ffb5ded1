/*
 * Parses one complete JSON text into a tree of Json nodes by recursive descent. parse_json() sets
 * a JsonReader on the text; read() checks the encoding of the whole input, then value() picks a
 * branch by the first character, and arrays and objects call value() again for their elements. The
 * parsing methods share one cursor, i_, which moves forward only, and a failure anywhere gives up
 * the whole parse. The reader holds a view, so the text must outlive it, and since the cursor is
 * not reset one reader serves one read().
 */
#pragma once
// A strict little JSON reader for checking what pcaframes prints: UTF-8 text, no trailing
// commas, no control characters inside strings, \u escapes decoded (pairs included).

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pcaframes::test {

// A tagged node: type says which other member holds the value. A default node is already null, so
// the reader sets nothing for the literal null.
struct Json {
  enum class Type { null, boolean, number, string, array, object } type = Type::null;
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  bool has(const std::string& k) const { return object.count(k) != 0; }
  // Both lookups use at(), so a missing key or index throws std::out_of_range, also on a node of
  // another type, whose containers are empty.
  const Json& operator[](const std::string& k) const { return object.at(k); }
  const Json& operator[](std::size_t i) const { return array.at(i); }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // The document, or nothing when it is not valid JSON.
  std::optional<Json> read() {
    if (!valid_utf8()) return std::nullopt;
    Json v;
    if (!value(v, 0)) return std::nullopt;
    ws();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Runs before the parse, so string() can copy bytes of 0x80 and above without checking them
  // again.
  bool valid_utf8() const {
    for (std::size_t k = 0; k < s_.size();) {
      const auto c = static_cast<unsigned char>(s_[k]);
      // C0 and C1 could only start overlong forms and F5 upwards lies past U+10FFFF, so they get
      // length 0, like a stray continuation byte.
      std::size_t len = c < 0x80                 ? 1
                        : c >= 0xC2 && c <= 0xDF ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
      if (len == 0 || k + len > s_.size()) return false;
      // The lead byte gives the top bits and each continuation byte adds six: E2 82 AC goes 0x2,
      // 0x82, 0x20AC.
      uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
      for (std::size_t j = 1; j < len; ++j) {
        const auto d = static_cast<unsigned char>(s_[k + j]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3Fu);
      }
      // The smallest code point that needs this length. E0 80 AF decodes to 0x2F, below 0x800, and
      // is refused as overlong.
      const uint32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      k += len;
    }
    return true;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  // Moves the cursor only on a full match, so value() can try one word after another from the same
  // place.
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool value(Json& v, int depth) {
    // The document is at depth 0 and each container adds one. The limit bounds the recursion, and
    // so the stack, for a long run of '['.
    if (depth > 64) return false;
    ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = Json::Type::string;
      return string(v.string);
    }
    if (lit("true")) {
      v.type = Json::Type::boolean;
      v.boolean = true;
      return true;
    }
    if (lit("false")) {
      v.type = Json::Type::boolean;
      return true;
    }
    if (lit("null")) return true;
    return number(v);
  }
  // Walks the JSON grammar before strtod sees the text, since strtod alone would also take hex,
  // inf or a leading '+'.
  bool number(Json& v) {
    const std::size_t b = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      // A leading 0 ends the integer part: for 01 the cursor stops at the 1, and the caller fails
      // on what is left.
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    auto digits = [this] {
      const std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > d;
    };
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    v.type = Json::Type::number;
    // strtod needs a terminated string, hence the copy. Integers above 2^53 may be rounded, as
    // every number becomes a double.
    v.number = std::strtod(std::string(s_.substr(b, i_ - b)).c_str(), nullptr);
    return true;
  }
  bool hex4(uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      out <<= 4;
      if (h >= '0' && h <= '9')
        out |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        out |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        out |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // cp must not be a surrogate; string() deals with those before calling.
  static void put_utf8(std::string& o, uint32_t cp) {
    if (cp < 0x80) {
      o += static_cast<char>(cp);
    } else if (cp < 0x800) {
      o += static_cast<char>(0xC0 | (cp >> 6));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      o += static_cast<char>(0xE0 | (cp >> 12));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      o += static_cast<char>(0xF0 | (cp >> 18));
      o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool string(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      // Unsigned, because a signed char of 0x80 or above would be negative and fail the test
      // against 0x20.
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            // A lone low surrogate of a byte outside UTF-8 (surrogateescape): the byte.
            out += static_cast<char>(cp - 0xDC00);
            break;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool array(Json& v, int depth) {
    v.type = Json::Type::array;
    ++i_;
    ws();
    // The empty array is settled here because the loop demands a value after each comma, which is
    // what refuses [1,].
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      Json e;
      if (!value(e, depth + 1)) return false;
      v.array.push_back(std::move(e));
      ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }
  bool object(Json& v, int depth) {
    v.type = Json::Type::object;
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      ws();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string k;
      if (!string(k)) return false;
      ws();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      Json e;
      if (!value(e, depth + 1)) return false;
      if (!v.object.emplace(std::move(k), std::move(e)).second) return false;  // duplicate key
      ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }

  std::string_view s_;
  // Never passes s_.size(); lit() relies on this, as substr() throws beyond the end.
  std::size_t i_ = 0;
};

inline std::optional<Json> parse_json(std::string_view text) { return JsonReader(text).read(); }

}  // namespace pcaframes::test
