// Weights archives end to end: opening them, reading single tensors, the
// refusal of hostile entries, loading into a module tree with name mapping
// and weight-norm folding, and the engine's key mapper.
#include "sable.h"
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/archive_writer.h"
#include "weights/key_mapper.h"

#include <gtest/gtest.h>

#include <fstream>

using sable::ArchiveWriter;
using sable::test::TempDir;

namespace {

// Marks a parameter that no load has written. The ramps used as archive data start at 1 or higher,
// so they cannot be mistaken for it.
constexpr float kInitial = -7.0f;

using ParamList = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// A module tree holding one parameter per dotted name, every value kInitial.
std::shared_ptr<torch::nn::Module> build_tree(const ParamList &params) {
    // Walks each name from the root, one module per dotted part: "enc.w" gives a child "enc" that
    // holds the parameter "w", and a name without a dot is registered on the root itself.
    auto root = std::make_shared<torch::nn::Module>();
    for (const auto &[name, sizes] : params) {
        torch::nn::Module *node = root.get();
        size_t start = 0;
        for (size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
            const std::string part = name.substr(start, dot - start);
            const auto children = node->named_children();
            // Reuses a module that an earlier name created, as "enc.b" does after "enc.w";
            // registering the same child twice would throw. The raw pointer stays valid because
            // the parent owns the child.
            if (const auto *child = children.find(part))
                node = child->get();
            else
                node = node->register_module(part, std::make_shared<torch::nn::Module>()).get();
        }
        // By now start is just past the last dot, so the remainder is the plain parameter name
        // that register_parameter accepts.
        node->register_parameter(name.substr(start), torch::full(sizes, kInitial));
    }
    return root;
}

// The name must be one the tree holds. The detached tensor shares the parameter's storage, so it
// shows the values as they are now and changes with a later load.
torch::Tensor param(torch::nn::Module &tree, const std::string &name) {
    return tree.named_parameters().find(name)->detach();
}

// Exact comparison is right here, since the same float constant filled the parameter; a single
// changed element makes the result false.
bool untouched(torch::nn::Module &tree, const std::string &name) {
    return param(tree, name).eq(kInitial).all().item<bool>();
}

// Steps of 0.5 are exact in float32 at these sizes, so results can be compared with torch::equal.
// For sizes {2, 2} and start 10 the values are 10, 10.5, 11 and 11.5.
torch::Tensor ramp(std::vector<int64_t> sizes, float start = 1.0f) {
    int64_t n = 1;
    for (auto s : sizes) n *= s;
    return (torch::arange(n, torch::kFloat32) * 0.5f + start).reshape(sizes);
}

// What one load returned, together with the stderr text it printed.
struct Loaded {
    int result;
    std::string err;
};

// The capture spans just the load call, so err can be compared as a whole. The default mapper
// stands for no renaming: model names are looked up in the archive as they are.
Loaded load(ManifestData *manifest, torch::nn::Module &tree, const KeyMapper &mapper = {}) {
    testing::internal::CaptureStderr();
    const int result = manifest_load_into_module(manifest, tree, mapper);
    return {result, testing::internal::GetCapturedStderr()};
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The order of members matters: path is built from dir, so dir comes first. The destructor body
// frees the manifest before dir is destroyed. The file must be written to path before open is
// called, and open is meant to be called once, since it replaces the pointer without freeing the
// old one.
struct Archive {
    TempDir dir;
    std::string path = dir.path + "/weights.sable";
    ManifestData *manifest = nullptr;
    std::string err;
    void open() {
        testing::internal::CaptureStderr();
        manifest = manifest_load(path);
        err = testing::internal::GetCapturedStderr();
    }
    // Also runs when open failed or was not called; manifest_free accepts null, as
    // OpenAndCloseThroughTheCInterface checks.
    ~Archive() { manifest_free(manifest); }
};

// The raw bytes of the floats in the machine's own byte order, used directly as a data record:
// four values make a record of 16 bytes.
std::string floats(std::initializer_list<float> values) {
    return std::string(reinterpret_cast<const char *>(values.begin()), values.size() * sizeof(float));
}

} // namespace

TEST(ManifestLoad, ListsEntriesAndReadsTensors) {
    Archive a;
    ArchiveWriter writer;
    writer.add("enc.weight", ramp({3, 4}));
    // Both "pack" tensors go into one record, one after the other, in the order they are added.
    writer.add("shared.a", ramp({2, 2}, 10.0f), "pack");
    writer.add("shared.b", ramp({5}, 20.0f), "pack");
    writer.add("scalar", torch::tensor(3.25f));
    writer.write(a.path);
    a.open();
    ASSERT_NE(a.manifest, nullptr) << a.err;
    EXPECT_EQ(a.err, "[manifest] Loaded 4 tensor entries from " + a.path + "\n");
    EXPECT_EQ(manifest_count(a.manifest), 4);
    EXPECT_EQ(a.manifest->archive_path, a.path);

    const auto &b = a.manifest->tensors.at("shared.b");
    EXPECT_EQ(b.storage_key, "pack");
    // Offsets count elements, not bytes: the four floats of shared.a come first, so shared.b
    // starts at 4 and not at 16.
    EXPECT_EQ(b.offset, 4);
    EXPECT_EQ(b.shape, (std::vector<int64_t>{5}));
    EXPECT_EQ(b.stride, (std::vector<int64_t>{1}));
    EXPECT_EQ(b.numel, 5);

    EXPECT_TRUE(torch::equal(manifest_get_tensor(a.manifest, "enc.weight"), ramp({3, 4})));
    EXPECT_TRUE(torch::equal(manifest_get_tensor(a.manifest, "shared.a"), ramp({2, 2}, 10.0f)));
    EXPECT_TRUE(torch::equal(manifest_get_tensor(a.manifest, "shared.b"), ramp({5}, 20.0f)));
    const torch::Tensor s = manifest_get_tensor(a.manifest, "scalar");
    // Asserted first, because item() on an undefined tensor would throw and hide the real failure.
    ASSERT_TRUE(s.defined());
    EXPECT_EQ(s.dim(), 0);
    EXPECT_EQ(s.item<float>(), 3.25f);

    testing::internal::CaptureStderr();
    // An unlisted name is an ordinary answer, an undefined tensor, and prints nothing, unlike the
    // refusals further down.
    EXPECT_FALSE(manifest_get_tensor(a.manifest, "not.listed").defined());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ManifestLoad, OpenAndCloseThroughTheCInterface) {
    Archive a;
    ArchiveWriter writer;
    writer.add("x", ramp({2}));
    writer.write(a.path);
    testing::internal::CaptureStderr();
    ManifestData *m = manifest_open(a.path.c_str());
    // Ends the capture and drops the text; the "Loaded" line has been checked in the test above.
    testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(manifest_count(m), 1);
    manifest_close(m);

    // The interface takes null throughout: a count of -1, closing and freeing as no-ops, opening
    // gives null, and reading gives an undefined tensor.
    EXPECT_EQ(manifest_count(nullptr), -1);
    manifest_close(nullptr);
    manifest_free(nullptr);
    EXPECT_EQ(manifest_open(nullptr), nullptr);
    EXPECT_FALSE(manifest_get_tensor(nullptr, "x").defined());
    auto tree = build_tree({{"x", {2}}});
    // Loading from a null manifest is reported as an error with a message, not as a load of zero
    // parameters.
    const Loaded l = load(nullptr, *tree);
    EXPECT_EQ(l.result, -1);
    EXPECT_TRUE(contains(l.err, "[manifest] Load failed: ")) << l.err;
}

TEST(ManifestLoad, ManifestRecordNamesAndBrokenArchives) {
    const std::string entry = R"({"x": {"storage_key": "0", "offset": 0, "shape": [1], "stride": [1], "numel": 1}})";
    // A bad field in one entry fails the whole open: the quoted offset gives a null manifest, not
    // a manifest with one entry fewer. Its expected message ends with the text of the exception
    // that the failed number conversion threw.
    const struct {
        const char *what;
        sable::ArchiveRecords records; // empty: not a zip at all
        const char *message;           // "" = loads with one entry
    } cases[] = {
        {"plain manifest.json", {{"data/0", floats({1})}, {"manifest.json", entry}}, ""},
        {"manifest in a subfolder", {{"data/0", floats({1})}, {"extra/manifest.json", entry}}, ""},
        {"no manifest", {{"data/0", floats({1})}, {"manifest.txt", entry}}, "[manifest] No manifest.json in "},
        {"quoted offset", {{"manifest.json", R"({"x": {"offset": "12"}})"}}, "[manifest] Failed: stoll\n"},
        {"not an archive", {}, "[manifest] Failed: "},
    };
    for (const auto &c : cases) {
        Archive a;
        // An empty record list selects a plain text file here, so that the zip reader itself has
        // to fail.
        if (c.records.empty())
            std::ofstream(a.path) << "definitely not a zip file";
        else
            sable::write_archive_records(a.path, c.records);
        a.open();
        // An empty message marks a case that must load; the tensor is read too, which shows that
        // data/0 is found whether or not manifest.json lies in a subfolder.
        if (*c.message == '\0') {
            ASSERT_NE(a.manifest, nullptr) << c.what << ": " << a.err;
            EXPECT_EQ(manifest_count(a.manifest), 1) << c.what;
            EXPECT_EQ(manifest_get_tensor(a.manifest, "x").item<float>(), 1.0f) << c.what;
        } else {
            EXPECT_EQ(a.manifest, nullptr) << c.what;
            EXPECT_TRUE(contains(a.err, c.message)) << c.what << ": " << a.err;
        }
    }
    // Nothing was written to this path, so the open fails on a file that does not exist.
    Archive missing;
    missing.open();
    EXPECT_EQ(missing.manifest, nullptr);
    EXPECT_TRUE(contains(missing.err, "[manifest] Failed: ")) << missing.err;
}

// Entries whose metadata points outside their data. The record "r" holds four
// floats 1, 2, 3, 4.
TEST(ManifestGetTensor, HostileEntriesAreRefused) {
    // Both numel and the shape must fit behind the offset. With four floats, offset 1 and numel 3
    // end at 4 and fit, while numel 4 ends at 5 and is refused though the shape needs 3. Shape [5]
    // is refused though numel says 1. Offset 5 is refused even for a shape of no elements.
    const struct {
        const char *what;
        // The large numbers aim at the arithmetic. 1 + 9223372036854775807 overflows int64, so the
        // bound cannot be a plain sum. 3037000499 squared still fits int64, but four times that,
        // the size in bytes, does not. 4294967297 cut to 32 bits would be 1, a valid offset. The
        // sizes -1 and -4 multiply to 4, which matches numel, so the signs must be checked one by
        // one.
        const char *object;
        const char *message; // "" = loads
    } cases[] = {
        {"exactly the record", R"({"storage_key": "r", "offset": 1, "shape": [3], "numel": 3})", ""},
        {"no numel: only the offset is in question", R"({"storage_key": "r", "offset": 2, "shape": [2]})", ""},
        {"offset + numel beyond the record", R"({"storage_key": "r", "offset": 1, "shape": [3], "numel": 4})",
         "Data too small for x"},
        {"numel smaller than the shape", R"({"storage_key": "r", "offset": 0, "shape": [5], "numel": 1})",
         "Data too small for x"},
        {"offset beyond the record", R"({"storage_key": "r", "offset": 5, "shape": [0]})", "Data too small for x"},
        {"huge numel", R"({"storage_key": "r", "offset": 1, "shape": [1], "numel": 9223372036854775807})",
         "Data too small for x"},
        {"huge shape", R"({"storage_key": "r", "shape": [3037000499, 3037000499], "numel": 1})",
         "Data too small for x"},
        {"negative offset", R"({"storage_key": "r", "offset": -1, "shape": [1], "numel": 1})", "Refused x"},
        {"offset beyond 32 bits", R"({"storage_key": "r", "offset": 4294967297, "shape": [1]})", "Refused x"},
        {"negative size", R"({"storage_key": "r", "shape": [-1, -4], "numel": 4})", "Refused x"},
        {"overflowing sizes", R"({"storage_key": "r", "shape": [9223372036854775807, 2], "numel": 1})",
         "Refused x"},
        {"missing record", R"({"storage_key": "gone", "shape": [1], "numel": 1})", "Failed to load tensor x: "},
    };
    for (const auto &c : cases) {
        Archive a;
        sable::write_archive_records(
            a.path, {{"data/r", floats({1, 2, 3, 4})}, {"manifest.json", std::string("{\"x\": ") + c.object + "}"}});
        a.open();
        // Bad metadata in an entry does not stop the archive from opening; the refusal concerns
        // the tensor.
        ASSERT_NE(a.manifest, nullptr) << c.what << ": " << a.err;
        testing::internal::CaptureStderr();
        const torch::Tensor t = manifest_get_tensor(a.manifest, "x");
        // Joins the output of open and of the read, so the test holds whichever of the two prints
        // the refusal.
        const std::string err = a.err + testing::internal::GetCapturedStderr();
        if (*c.message == '\0') {
            ASSERT_TRUE(t.defined()) << c.what << ": " << err;
            const auto &meta = a.manifest->tensors.at("x");
            // The record counts 1, 2, 3, 4, so the expected values follow from the offset: offset
            // 1 with three elements must give 2, 3, 4.
            EXPECT_TRUE(torch::equal(t, torch::arange(1, 5, torch::kFloat32).narrow(0, meta.offset, t.numel())))
                << c.what;
        } else {
            EXPECT_FALSE(t.defined()) << c.what;
            EXPECT_TRUE(contains(err, std::string("[manifest] ") + c.message)) << c.what << ": " << err;
        }
    }
}

TEST(ManifestLoadIntoModule, DirectCopiesWithAndWithoutMapper) {
    Archive a;
    ArchiveWriter writer;
    writer.add("enc.w", ramp({2, 3}));
    writer.add("enc.b", ramp({3}, 5.0f), "pack"); // shared record at offsets 0 and 3
    writer.add("dec.b", ramp({4}, 9.0f), "pack");
    writer.write(a.path);
    a.open();

    auto tree = build_tree({{"enc.w", {2, 3}}, {"enc.b", {3}}, {"dec.b", {4}}});
    const Loaded plain = load(a.manifest, *tree);
    // The result is the number of parameters loaded, here one for each archive entry.
    EXPECT_EQ(plain.result, 3);
    EXPECT_TRUE(torch::equal(param(*tree, "enc.w"), ramp({2, 3})));
    EXPECT_TRUE(torch::equal(param(*tree, "enc.b"), ramp({3}, 5.0f)));
    EXPECT_TRUE(torch::equal(param(*tree, "dec.b"), ramp({4}, 9.0f)));
    // Compared whole, so a stray SKIP or mismatch line would fail the test as well.
    EXPECT_EQ(plain.err, "[manifest] Loaded 3, skipped 0\n");

    // A mapper that sends model names elsewhere: "m.enc.w" is looked up as "enc.w".
    auto prefixed = build_tree({{"m.enc.w", {2, 3}}, {"m.other", {1}}});
    // The mapper gets the model's name and returns the archive's. It cuts the first two
    // characters, so each name in this tree must begin with "m.".
    const Loaded mapped = load(a.manifest, *prefixed, [](const std::string &n) { return n.substr(2); });
    EXPECT_EQ(mapped.result, 1);
    EXPECT_TRUE(torch::equal(param(*prefixed, "m.enc.w"), ramp({2, 3})));
    EXPECT_TRUE(untouched(*prefixed, "m.other"));
    EXPECT_TRUE(contains(mapped.err, "[manifest] SKIP: m.other -> other\n")) << mapped.err;
    // Skips count model parameters without a value, not archive entries left over: enc.b and dec.b
    // are unused here, yet the one skip is m.other.
    EXPECT_TRUE(contains(mapped.err, "[manifest] Loaded 1, skipped 1\n")) << mapped.err;

    // Loading again gives the same values and the same counts.
    const Loaded again = load(a.manifest, *tree);
    EXPECT_EQ(again.result, 3);
    EXPECT_EQ(again.err, plain.err);
    EXPECT_TRUE(torch::equal(param(*tree, "enc.b"), ramp({3}, 5.0f)));
}

TEST(ManifestLoadIntoModule, MismatchesLeaveParametersUntouched) {
    // The transposed case has the right six elements and the scalar case the right single one, so
    // a check of the element count alone would let both in. In the offset case the shapes agree,
    // but 1 + 6 = 7 floats are more than the record's 6.
    const struct {
        const char *what;
        std::vector<int64_t> ours;
        std::string entry; // object for the archive name "p.w"; record "r" holds 6 floats
        std::string message;
    } cases[] = {
        {"transposed shape", {2, 3}, R"({"storage_key": "r", "shape": [3, 2], "numel": 6})",
         "[manifest] Shape mismatch: p.w ours=[2, 3] ckpt=[3,2,]\n"},
        {"rank", {2, 3}, R"({"storage_key": "r", "shape": [6], "numel": 6})",
         "[manifest] Dim mismatch: p.w ours=2 ckpt=1\n"},
        {"record too short for the offset", {2, 3}, R"({"storage_key": "r", "offset": 1, "shape": [2, 3]})",
         "[manifest] Data too small for p.w\n"},
        {"scalar against a vector", {1}, R"({"storage_key": "r", "shape": [], "numel": 1})",
         "[manifest] Dim mismatch: p.w ours=1 ckpt=0\n"},
    };
    for (const auto &c : cases) {
        Archive a;
        sable::write_archive_records(a.path, {{"data/r", floats({1, 2, 3, 4, 5, 6})},
                                              {"manifest.json", "{\"p.w\": " + c.entry + "}"}});
        a.open();
        ASSERT_NE(a.manifest, nullptr) << c.what;
        auto tree = build_tree({{"p.w", c.ours}});
        const Loaded l = load(a.manifest, *tree);
        // A mismatch skips the parameter and the load goes on, so the result is 0 loaded and not
        // -1.
        EXPECT_EQ(l.result, 0) << c.what;
        EXPECT_TRUE(untouched(*tree, "p.w")) << c.what;
        // The two shapes are printed in different styles, "[2, 3]" for the model and "[3,2,]" for
        // the archive, and the text is compared exactly.
        EXPECT_EQ(l.err, c.message + "[manifest] Loaded 0, skipped 1\n") << c.what;
    }
}

TEST(ManifestLoadIntoModule, FoldsWeightNormPairs) {
    // A fixed seed makes the random weights the same on each run, so a failure of the tight
    // comparisons below can be repeated.
    torch::manual_seed(3);
    const torch::Tensor v = torch::randn({4, 3, 5});
    // One magnitude for each of the four channels, shaped to broadcast over v. The negative one
    // shows that the sign of g carries over into the weight, although the norm of the result is
    // its absolute value.
    const torch::Tensor g = torch::tensor({1.5f, -0.25f, 3.0f, 0.75f}).view({4, 1, 1});
    const torch::Tensor plain = ramp({2, 2});
    const torch::Tensor wide_v = torch::randn({4, 3, 6});
    const torch::Tensor w_up = torch::randn({3, 2, 4}); // transposed-conv layout, norm over input channels

    Archive a;
    ArchiveWriter writer;
    writer.add_weight_norm("conv", g, v);
    writer.add_weight_norm("up", w_up);
    writer.add("both.weight", plain);
    // The pair comes from random values unlike plain, so the parameter's final content tells which
    // of the two sources was used.
    writer.add_weight_norm("both", torch::randn({2, 2}));
    writer.add("lone.weight_g", g);
    // v has 6 elements in the last dimension where the model's wide.weight has 5, so the pair is
    // complete but cannot be folded into it.
    writer.add_weight_norm("wide", g, wide_v);
    writer.write(a.path);
    a.open();

    auto tree = build_tree({{"conv.weight", {4, 3, 5}},
                            {"conv.bias", {4}},
                            {"up.weight", {3, 2, 4}},
                            {"both.weight", {2, 2}},
                            {"lone.weight", {4, 3, 5}},
                            {"wide.weight", {4, 3, 5}}});
    const Loaded l = load(a.manifest, *tree);

    // conv folded: per-channel norm equals |g|, and w = v * g / |v|.
    const torch::Tensor w = param(*tree, "conv.weight");
    // Takes the norm over the last two dimensions, which leaves one value for each of the four
    // channels.
    EXPECT_TRUE(torch::allclose(w.norm(2, {1, 2}), g.view({4}).abs(), 1e-6, 1e-6)) << w.norm(2, {1, 2});
    // Checked with a tolerance because (v * g) / |v| rounds differently from v * (g / |v|), the
    // order that the bit-for-bit check after it demands.
    EXPECT_TRUE(torch::allclose(w, v * g / v.norm(2, {1, 2}, true), 1e-6, 1e-7));
    // Folded in the parameter's own storage, the floats are those of the
    // textbook expression, bit for bit.
    EXPECT_TRUE(torch::equal(w, v * (g / v.norm(2, {1, 2}, true))));
    // The writer's own pair folds back to the weight it was given.
    EXPECT_TRUE(torch::allclose(param(*tree, "up.weight"), w_up, 1e-6, 1e-7));
    // The plain weight wins over its pair; a lone g and a wrong-sized v fold nothing.
    EXPECT_TRUE(torch::equal(param(*tree, "both.weight"), plain));
    EXPECT_TRUE(untouched(*tree, "lone.weight"));
    EXPECT_TRUE(untouched(*tree, "wide.weight"));
    // No entry and no pair exist for the bias, so it must keep its initial value.
    EXPECT_TRUE(untouched(*tree, "conv.bias"));

    // Folded parameters are counted twice: skipped directly, loaded by the fold.
    EXPECT_EQ(l.result, 3) << l.err;
    EXPECT_TRUE(contains(l.err, "[manifest] SKIP: conv.weight -> conv.weight\n")) << l.err;
    EXPECT_TRUE(contains(l.err, "[manifest] WN fold: conv.weight (from conv.weight_g + conv.weight_v)\n"));
    EXPECT_TRUE(contains(l.err, "[manifest] WN fold: up.weight (from up.weight_g + up.weight_v)\n"));
    EXPECT_FALSE(contains(l.err, "WN fold: both")) << l.err;
    EXPECT_FALSE(contains(l.err, "WN fold: lone")) << l.err;
    EXPECT_TRUE(contains(l.err, "[manifest] WN shape mismatch: wide.weight expected [4, 3, 5] got [4, 3, 6]\n"));
    // The tally for six parameters: both.weight loads directly, and conv.weight and up.weight by
    // folding, which makes 3. The direct pass skips conv.weight, conv.bias, up.weight, lone.weight
    // and wide.weight, which makes 5. The sum is 8 because the two folded ones count on both
    // sides.
    EXPECT_TRUE(contains(l.err, "[manifest] Loaded 3, skipped 5\n")) << l.err;
}

TEST(ManifestLoadIntoModule, ErrorsEndTheLoad) {
    Archive a;
    // Entry "a" is sound; entry "b" names a record that the archive does not contain.
    sable::write_archive_records(a.path, {{"data/r", floats({1, 2})},
                                          {"manifest.json", R"({"a": {"storage_key": "r", "shape": [2]},
                                                                "b": {"storage_key": "gone", "shape": [2]}})"}});
    a.open();
    // Opening succeeds in spite of the absent record, which is noticed only when its data is read.
    ASSERT_NE(a.manifest, nullptr);

    auto doubles = std::make_shared<torch::nn::Module>();
    // Right name and right shape, but float64. Unlike a shape mismatch, this ends the load with -1
    // instead of counting as a skip.
    doubles->register_parameter("a", torch::zeros({2}, torch::kFloat64));
    const Loaded not_float = load(a.manifest, *doubles);
    EXPECT_EQ(not_float.result, -1);
    EXPECT_TRUE(contains(not_float.err, "[manifest] Load failed: ")) << not_float.err;

    // The order matters: "a" is registered before "b", so it has been written by the time "b"
    // fails.
    auto tree = build_tree({{"a", {2}}, {"b", {2}}});
    const Loaded missing = load(a.manifest, *tree);
    // After -1 the tree can hold a mixture of loaded and initial values, so a caller must not take
    // it as unchanged.
    EXPECT_EQ(missing.result, -1);
    EXPECT_TRUE(contains(missing.err, "[manifest] Load failed: ")) << missing.err;
    // What was written before the failure stays written.
    EXPECT_TRUE(torch::equal(param(*tree, "a"), torch::tensor({1.0f, 2.0f})));
}

TEST(EngineKeyMapper, Prefixes) {
    // A prefix is replaced only at the start of the name and with its dot: "decoder." and
    // "enc_pre." merely begin with the same letters, "x.dec." has the prefix further in, and a
    // bare "dec" has no dot. "flow." is the same on both sides.
    const struct {
        const char *model, *archive;
    } cases[] = {
        {"enc_p.emb.weight", "text_encoder.emb.weight"},
        {"enc_p.encoder.attn_layers.0.conv_q.weight", "text_encoder.encoder.attn_layers.0.conv_q.weight"},
        {"dp.flows.0.translation", "duration_predictor.flows.0.translation"},
        {"dec.ups.0.weight", "waveform_decoder.ups.0.weight"},
        {"flow.flows.3.post.bias", "flow.flows.3.post.bias"},
        {"decoder.conv.weight", "decoder.conv.weight"},
        {"enc_pre.weight", "enc_pre.weight"},
        {"x.dec.weight", "x.dec.weight"},
        {"dec", "dec"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(sable::engine_key_mapper(c.model), c.archive) << c.model;
}

TEST(ArchiveWriter, SameInputSameBytesAndSafeNames) {
    const auto bytes_of = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    TempDir dir;
    // Covers the three ways of adding: a tensor on its own, one with a named record, and a
    // weight-norm pair.
    const auto write = [&](const std::string &path) {
        ArchiveWriter writer;
        writer.add("b", ramp({3}));
        writer.add("a", ramp({2, 2}), "s");
        writer.add_weight_norm("c", ramp({2, 3}));
        writer.write(path);
    };
    write(dir.path + "/one.sable");
    write(dir.path + "/two.zip");
    // The paths differ in name and extension, so this also shows that the bytes do not depend on
    // where the archive is written.
    EXPECT_EQ(bytes_of(dir.path + "/one.sable"), bytes_of(dir.path + "/two.zip"));

    ArchiveWriter writer;
    writer.add("ok", ramp({1}));
    // Rejected names are the empty one, those with a quote or a backslash, those containing a
    // field name of the manifest such as offset or shape, and a repeated one: "ok" was added just
    // above.
    for (const char *bad : {"", "with\"quote", "back\\slash", "a.offset", "shape.x", "storage_key", "ok"})
        EXPECT_THROW(writer.add(bad, ramp({1})), std::invalid_argument) << bad;
    // Storage keys are checked for quotes as well, since they too end up in the manifest.
    EXPECT_THROW(writer.add("x", ramp({1}), "bad\"key"), std::invalid_argument);
    // A one-dimensional weight cannot be split into a pair; the weights split elsewhere in these
    // tests have two or three dimensions.
    EXPECT_THROW(writer.add_weight_norm("v", ramp({3})), std::invalid_argument);
}

// The whole model's parameter list, converted by python/convert_checkpoint.py
// from a checkpoint in the training layout: every parameter loads, directly or
// by folding, to the value the checkpoint gave it.
TEST(ConvertedCheckpoint, EveryModelParameterLoads) {
    TempDir dir;
    const std::string command = std::string("/usr/bin/python3 '") + SABLE_SOURCE_DIR +
                                "/tests/python/make_fixture_archive.py' '" + dir.path + "'";
    // Asserted, because the files read below exist only if the script ran to its end.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Holds two tensors for each parameter: its value under the plain name and its sizes under the
    // name with ":shape" added. The loop picks out the second kind and cuts those six characters
    // off.
    const auto expected = sable::test::read_tensor_file(dir.path + "/expected.stf");
    ParamList params;
    for (const auto &[name, t] : expected)
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ":shape") == 0) {
            // Made contiguous because the sizes are copied straight from memory as a run of int64
            // values.
            const torch::Tensor sizes = t.contiguous();
            params.emplace_back(name.substr(0, name.size() - 6),
                                std::vector<int64_t>(sizes.data_ptr<int64_t>(), sizes.data_ptr<int64_t>() + t.numel()));
        }
    ASSERT_FALSE(params.empty());

    Archive a;
    // Points at the script's output instead of the file in the archive's own directory. dir is
    // declared before a, so it is removed after the manifest has been freed.
    a.path = dir.path + "/model.sable";
    a.open();
    ASSERT_NE(a.manifest, nullptr) << a.err;
    auto tree = build_tree(params);
    const Loaded l = load(a.manifest, *tree, sable::engine_key_mapper);

    size_t folds = 0;
    // Stepping one character past each hit lets the next search find the following line instead of
    // the same one.
    for (size_t at = 0; (at = l.err.find("[manifest] WN fold: ", at)) != std::string::npos; ++at) ++folds;
    // Without at least one fold the count comparisons below would hold trivially and the folding
    // path would go untested.
    EXPECT_GT(folds, 0u);
    // Each weight-normalised layer is two archive entries and one parameter.
    EXPECT_EQ(manifest_count(a.manifest), static_cast<int>(params.size() + folds));
    // Equal to the full number of parameters, so the converter and the key mapper agree on each
    // name.
    EXPECT_EQ(l.result, static_cast<int>(params.size()));
    // Each folded parameter is skipped once by the direct pass, so the skips must equal the folds;
    // one more would mean a parameter that got no value.
    EXPECT_TRUE(contains(l.err, "[manifest] Loaded " + std::to_string(params.size()) + ", skipped " +
                                    std::to_string(folds) + "\n"))
        << l.err.substr(l.err.size() > 300 ? l.err.size() - 300 : 0);
    EXPECT_FALSE(contains(l.err, "mismatch")) << l.err;
    for (const auto &[name, sizes] : params) {
        const torch::Tensor got = param(*tree, name);
        // The expected file has one number per parameter, and item() insists on a single element;
        // the loaded tensor must hold that number throughout.
        const float want = expected.at(name).item<float>();
        // Folding divides by a norm computed in float32: a few ulp.
        EXPECT_TRUE(torch::allclose(got, torch::full_like(got, want), 1e-5, 0)) << name << " want " << want;
    }
}
