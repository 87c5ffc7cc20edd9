// The fastText model walk on arbitrary bytes: it must accept or refuse (with a reason) without
// reading outside the buffer, looping or allocating in proportion to a length field.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brannel/model_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::vector<char> data(bytes, bytes + size);  // exact size: over-reads are reported
    std::string why;
    const bool accepted = brannel::check_model(data.data(), data.size(), why);
    if (accepted != why.empty()) std::abort();
    return 0;
}
