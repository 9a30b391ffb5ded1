#pragma once
// The texts of the job's options that name a normalisation, a region, a step and a list of
// frames, read into their types; each refusal says what is wrong with the text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "analysis/preprocess.h"
#include "common/frame_types.h"
#include "common/parse_result.h"

namespace pca {

// "none", "pixel" or "frame".
ParseResult<Normalise> parse_normalise(std::string_view text);

// "X,Y,W,H": four decimal integers, X and Y from 0, W and H from 1.
ParseResult<Roi> parse_roi(std::string_view text);

// "--step K": a decimal integer from 1.
ParseResult<int32_t> parse_step(std::string_view text);

// "--frames LIST": items separated by commas, each a position "N" or a range "A-B" with
// A <= B, positions decimal from 0. Refused: empty items, signs, spaces, reversed ranges
// and any position named twice (also through overlapping ranges). The ranges come back
// sorted by their first position.
ParseResult<std::vector<PositionRange>> parse_frames(std::string_view text);

}  // namespace pca
