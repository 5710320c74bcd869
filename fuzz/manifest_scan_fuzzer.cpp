// The manifest scanner on arbitrary text. A bad number may raise the
// conversion error (that is how the loader fails such an archive); anything
// else must come back as a table whose every entry is safe to read: a known
// element count, an offset that fits, no negative size.
#include "fuzz_common.h"
#include "weights/manifest_scan.h"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sable_fuzz::quiet_library_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    sable::TensorTable tensors;
    try {
        sable::scan_manifest(text, tensors);
    } catch (const std::invalid_argument &) {
        return 0;
    } catch (const std::out_of_range &) {
        return 0;
    }
    for (const auto &[name, meta] : tensors) {
        // Every name was found between two quotes of the text.
        FUZZ_CHECK(name.size() + 2 <= size);
        FUZZ_CHECK(name.find('"') == std::string::npos);
        FUZZ_CHECK(name.find("storage_key") == std::string::npos);
        FUZZ_CHECK(name.find("offset") == std::string::npos);
        FUZZ_CHECK(name.find("shape") == std::string::npos);
        FUZZ_CHECK(sable::entry_fault(meta) == nullptr);
        FUZZ_CHECK(meta.offset >= 0 && meta.numel >= 0);
        const auto count = sable::element_count(meta.shape);
        FUZZ_CHECK(count.has_value());
        // A record as large as the text claims is never needed to prove the
        // size checks sound: check them at the exact boundary instead.
        constexpr int64_t kLimit = int64_t(1) << 40;
        if (*count < kLimit - meta.offset) {
            const size_t bytes = static_cast<size_t>(meta.offset + *count) * 4;
            FUZZ_CHECK(sable::fits_in_record(meta.offset, *count, bytes));
            if (bytes >= 4 && *count > 0) FUZZ_CHECK(!sable::fits_in_record(meta.offset, *count, bytes - 1));
        }
    }
    return 0;
}
