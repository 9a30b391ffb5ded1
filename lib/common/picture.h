#pragma once
// A picture is a retained drawing: an opaque, growing list of drawn records. Nothing outside
// the drawing and rendering operations looks inside it.

#include <utility>
#include <vector>

#include "common/image_data.h"

namespace pca {

class Picture {
 public:
  Picture() = default;

  void append(ImageData drawing) { drawings_.push_back(std::move(drawing)); }
  const std::vector<ImageData>& drawings() const { return drawings_; }
  bool empty() const { return drawings_.empty(); }

 private:
  std::vector<ImageData> drawings_;
};

}  // namespace pca
