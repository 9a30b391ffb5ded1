/*
 * Turns a sequence of begin, key, value and end calls into indented JSON text, or hands each call
 * on to a sink. In text mode before_value puts the comma, line break and indentation ahead of an
 * element, working from a stack with one flag per open container and from after_key_, which a key
 * sets and the next value clears. Strings and keys go through json_quote, doubles through
 * json_number. The caller must pair begin with end and follow a key with one value, as the order
 * is not checked here.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pcaframes {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // char may be signed, and without the cast bytes from 0x80 up would then compare as negative.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Tested before the following bytes are read, so a sequence cut off at the end of the text gives
  // 0 instead of a read past it.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// v must fit four hex digits: with the prefix and the terminator that takes 7 of the 8 bytes. The
// largest value passed here is 0xDC00 + 0xFF = 0xDCFF.
void append_u_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

}  // namespace

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_u_escape(out, c);
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t len = utf8_sequence_length(s, i); len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // A byte outside valid UTF-8 becomes the lone low surrogate U+DC00 + byte (the rule of
      // Python's surrogateescape), which no valid UTF-8 name can give.
      append_u_escape(out, 0xDC00U + c);
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  // Without a precision to_chars gives the shortest text that reads back exactly, at most 24
  // characters for a double, and ignores the locale, so the decimal sign stays a point.
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "null";
  return std::string(buf, ptr);
}

// Separates an element from the one before it. For an array of 1 and 2 at the top level, the 1
// gets a line break and two spaces, the 2 a comma first. A value after its key gets nothing, since
// the key was already placed, and neither does the outermost value.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
    out_ += '\n';
    out_.append(2 * has_element_.size(), ' ');
  }
}

void JsonWriter::open(char c) {
  before_value();
  out_ += c;
  // Pushed only after before_value, so that the new container first counts as an element of its
  // parent and is indented at the parent's level.
  has_element_.push_back(false);
}

void JsonWriter::close(char c) {
  const bool had = !has_element_.empty() && has_element_.back();
  // Popped before the indentation is computed, so the closing bracket lines up with the line that
  // opened the container. An empty container gets no line break and comes out as {} or [].
  if (!has_element_.empty()) has_element_.pop_back();
  if (had) {
    out_ += '\n';
    out_.append(2 * has_element_.size(), ' ');
  }
  out_ += c;
}

JsonWriter& JsonWriter::begin_object() {
  // With a sink the call returns before the text state is touched; the other public calls do the
  // same.
  if (sink_ != nullptr) {
    sink_->begin_object();
    return *this;
  }
  open('{');
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  if (sink_ != nullptr) {
    sink_->end_object();
    return *this;
  }
  close('}');
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  if (sink_ != nullptr) {
    sink_->begin_array();
    return *this;
  }
  open('[');
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  if (sink_ != nullptr) {
    sink_->end_array();
    return *this;
  }
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (sink_ != nullptr) {
    sink_->key(name);
    return *this;
  }
  before_value();
  out_ += json_quote(name);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  if (sink_ != nullptr) {
    sink_->string(s);
    return *this;
  }
  before_value();
  out_ += json_quote(s);
  return *this;
}
JsonWriter& JsonWriter::value(double v) {
  if (sink_ != nullptr) {
    sink_->number(v);
    return *this;
  }
  before_value();
  out_ += json_number(v);
  return *this;
}
JsonWriter& JsonWriter::value(int64_t v) {
  if (sink_ != nullptr) {
    sink_->integer(v);
    return *this;
  }
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::value(uint64_t v) {
  if (sink_ != nullptr) {
    sink_->unsigned_integer(v);
    return *this;
  }
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::value(bool v) {
  if (sink_ != nullptr) {
    sink_->boolean(v);
    return *this;
  }
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::null() {
  if (sink_ != nullptr) {
    sink_->null();
    return *this;
  }
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace pcaframes
