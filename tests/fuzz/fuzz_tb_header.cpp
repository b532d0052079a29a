// Tablebase header parser: real table files with edits confined to their first kilobyte (the
// header and the start of the sparse index), or cut short there. A mutated image is either
// rejected or answers probes without reading outside itself.
#include <cstddef>
#include <cstdint>

#include "tb_images.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuorvexFuzz::load_base_images();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto& bases = QuorvexFuzz::base_images();
    const QuorvexFuzz::BaseImage& base = bases[data[0] % bases.size()];
    const std::vector<std::uint8_t> image = QuorvexFuzz::mutate(base, data, size, true);
    QuorvexFuzz::probe_positions(base.code, image, size * 0x9E3779B97F4A7C15ULL + data[0], 8);
    return 0;
}
