// Fuzz target: any bytes an origin may send as an image, through the reader
// of the size in its headers: never past the bytes, and a size read only
// whole, which the bound and the cost then take without wrapping.
#include "pixsieve_budget.h"
#include "pixsieve_extent.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so that a read past it is caught.
    std::vector<unsigned char> image(data, data + size);
    const ImageExtent extent = pixsieve_image_extent(image.data(), image.size());
    require((extent.width == 0) == (extent.height == 0));
    if (extent.format == ImageFormat::UNKNOWN) require(extent.width == 0 && extent.sample_bytes == 0);
    const unsigned long long cost = pixsieve_decode_cost(extent);
    require(cost >= (unsigned long long)extent.width * extent.height || cost == ~0ULL);
    if (pixsieve_decode_bounded(extent)) require(extent.width > 0 && cost <= PIXSIEVE_DECODE_BUDGET);
    return 0;
}
