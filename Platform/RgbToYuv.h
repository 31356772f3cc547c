#pragma once
// 32-bit B, G, R, X pixels to planar YUV 4:2:0 at the same size (BT.601, limited range, as
// libswscale converts by default), chroma from each 2 × 2 block's mean. The screen grabber's
// path when no scaling is needed: cheaper than the general scaler.

#include "Platform/YuvImage.h"

#include <cstdint>

namespace orbilane {

// `source` holds out.height rows of out.width pixels, `stride` bytes apart.
void convertBgrxToYuv420(const std::uint8_t* source, int stride, YuvImage& out);

}  // namespace orbilane
