// Exceptions become one diagnostic line: libtorch's without their backtrace,
// any exception's line breaks folded into spaces.
#include "common/error_text.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <stdexcept>
#include <string>

namespace {

std::string text_of(void (*raise)()) {
    try {
        raise();
    } catch (const std::exception &e) {
        return sable::error_text(e);
    }
    return "nothing was thrown";
}

} // namespace

TEST(ErrorText, OneLineWithoutBacktrace) {
    const struct {
        void (*raise)();
        const char *want;
    } cases[] = {
        {[] { throw std::runtime_error("plain message"); }, "plain message"},
        {[] { throw std::runtime_error("first line\n  second line\n"); }, "first line second line"},
        {[] { throw std::runtime_error("carriage\r\nreturn"); }, "carriage return"},
        {[] { TORCH_CHECK(false, "the check failed: ", 42); }, "the check failed: 42"},
        // A libtorch error from inside the library, with its context.
        {[] { (void)torch::zeros({2, 3}).view({4}); }, nullptr},
    };
    for (const auto &c : cases) {
        const std::string got = text_of(c.raise);
        if (c.want) EXPECT_EQ(got, c.want);
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got.find('\n'), std::string::npos) << got;
        EXPECT_EQ(got.find("Exception raised from"), std::string::npos) << got;
        EXPECT_EQ(got.find("frame #"), std::string::npos) << got;
    }
}
