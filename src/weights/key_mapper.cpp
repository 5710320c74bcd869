#include "weights/key_mapper.h"

namespace sable {
namespace {

struct PrefixRule {
    const char *model;
    const char *archive;
};

// Tried in this order; the first matching prefix applies.
constexpr PrefixRule PREFIX_RULES[] = {
    {"enc_p.", "text_encoder."},
    {"dp.", "duration_predictor."},
    {"dec.", "waveform_decoder."},
};

} // namespace

std::string engine_key_mapper(const std::string &name) {
    for (const PrefixRule &rule : PREFIX_RULES) {
        const std::string prefix = rule.model;
        if (name.compare(0, prefix.size(), prefix) == 0) return rule.archive + name.substr(prefix.size());
    }
    return name;
}

} // namespace sable
