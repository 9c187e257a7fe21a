// Real-world compressed frames: decoded samples against reference digests
// from independent toolkits. Runs when the shared corpus is present.
#include <gtest/gtest.h>

#include "support/tsv.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/dicom/dicom.h"
#include "support/md5.h"

namespace {

// Corpus root, resolved against the source directory that NUVIQ_SOURCE_DIR gives at build time;
// the test skips when its INDEX.tsv cannot be opened.
const std::string kCorpus = NUVIQ_SOURCE_DIR "/../shared/corpus";

// One kept INDEX.tsv line: the file path relative to the corpus, its transfer syntax UID, and the
// MD5 hex digest the decoded frame must match.
struct corpus_row {
  std::string path, uid, reference;
  int frames = 0, samples_per_pixel = 0;
};


// True only for an exact match with one of the seven listed UIDs, so a UID with a trailing space,
// or any other syntax, drops its row.
bool is_codec_syntax(const std::string& uid) {
  for (const char* s : {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
                        "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70",
                        "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.5"})
    if (uid == s) return true;
  return false;
}

// Single-frame one-sample files of the decoders' syntaxes, with the digest
// to trust: the two reference decoders' where they agree, else the second.
std::vector<corpus_row> load_rows() {
  std::vector<corpus_row> rows;
  std::ifstream in(kCorpus + "/INDEX.tsv");
  std::string line;
  std::getline(in, line);
  const auto head = split_tabs(line);
  // Index of the named header column, or head.size() when the header lacks it.
  auto col = [&](const char* name) {
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == name) return i;
    return head.size();
  };
  const size_t c_path = col("path"), c_uid = col("transfer_syntax_uid"),
               c_frames = col("number_of_frames"), c_spp = col("samples_per_pixel"),
               c_md5 = col("decoded_pixeldata_md5"), c_gdcm = col("gdcm_raw_md5"),
               c_agree = col("gdcm_agrees");
  while (std::getline(in, line)) {
    const auto f = split_tabs(line);
    // Lines with fewer tab fields than the header are skipped.
    if (f.size() < head.size()) continue;
    corpus_row r;
    r.path = f[c_path];
    r.uid = f[c_uid];
    // atoi gives 0 for an empty or non-numeric field, and the frames == 1 filter below then drops
    // the row.
    r.frames = std::atoi(f[c_frames].c_str());
    r.samples_per_pixel = std::atoi(f[c_spp].c_str());
    // Example: gdcm_agrees "yes" takes decoded_pixeldata_md5; "no", an empty field or any other
    // value takes gdcm_raw_md5.
    r.reference = f[c_agree] == "yes" ? f[c_md5] : f[c_gdcm];
    // Multi-frame files, multi-sample files and rows without a digest are left out.
    if (is_codec_syntax(r.uid) && r.frames == 1 && r.samples_per_pixel == 1 &&
        !r.reference.empty())
      rows.push_back(r);
  }
  return rows;
}

TEST(CodecCorpus, DecodesLikeTheReferenceToolkits) {
  std::ifstream probe(kCorpus + "/INDEX.tsv");
  // GTEST_SKIP returns from the test, so a missing corpus counts as a skip, not a failure.
  if (!probe) GTEST_SKIP() << "corpus not present at " << kCorpus;
  const auto rows = load_rows();
  // Once the index is present, an empty filtered list fails instead of passing with no checks.
  ASSERT_FALSE(rows.empty());
  for (const corpus_row& r : rows) {
    SCOPED_TRACE(r.path);
    std::ifstream file(kCorpus + "/" + r.path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    dicom_info info{};
    ASSERT_EQ(dicom_parse_info(data.data(), data.size(), &info), 0);
    dicom_fragment_list list{};
    char text[192] = "";
    // The parser's error text is streamed into the failure message.
    ASSERT_EQ(dicom_parse_encapsulation(data.data(), data.size(), &info, &list, text, sizeof text),
              0)
        << text;
    std::vector<uint8_t> frame;
    ASSERT_EQ(dicom_frame_bytes(data.data(), &list, &frame), 0);
    dicom_free_encapsulation(&list);

    codec_buffer out;
    uint64_t len = 0;
    char err[192] = "";
    // Header dimensions are narrowed to int32_t for the codec call; err carries the failure text
    // printed on a nonzero rc.
    const int rc = codec_decode_frame(info.transfer_syntax_uid, frame.data(), frame.size(),
                                      static_cast<int32_t>(info.rows),
                                      static_cast<int32_t>(info.columns),
                                      static_cast<int32_t>(info.bits_allocated), &out, &len, err,
                                      sizeof err);
    ASSERT_EQ(rc, 0) << err;
    // Only the first len bytes of out are hashed and compared with the chosen reference digest.
    EXPECT_EQ(md5_hex(out.get(), static_cast<size_t>(len)), r.reference);
  }
}

}  // namespace
