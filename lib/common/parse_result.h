#pragma once
// The outcome of parsing one option's text: the value, or a message saying what is wrong.

#include <optional>
#include <string>
#include <utility>

namespace pca {

template <class T>
struct ParseResult {
  std::optional<T> value;  // set when the text was accepted
  std::string error;       // otherwise what is wrong, quoting the text

  bool ok() const { return value.has_value(); }

  static ParseResult accept(T v) { return ParseResult{std::move(v), {}}; }
  static ParseResult reject(std::string message) {
    return ParseResult{std::nullopt, std::move(message)};
  }
};

}  // namespace pca
