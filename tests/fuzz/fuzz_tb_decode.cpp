// Tablebase decoder: real table files with edits anywhere (mostly in the sparse index, block
// lengths and compressed blocks, which make up most of a file), probed at many positions. Every
// probe either answers or fails; none reads outside the image or loops without end.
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
    const std::vector<std::uint8_t> image = QuorvexFuzz::mutate(base, data, size, false);
    std::uint64_t seed = 0xD1B54A32D192ED03ULL;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001B3ULL;
    QuorvexFuzz::probe_positions(base.code, image, seed | 1, 48);
    return 0;
}
