// Writes a few small, well-formed DICOM files as seeds for the fuzz target.

#include <cstdio>
#include <string>
#include <vector>

#include "support/dicom_shapes.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"

namespace {

// Writes each seed as one file in the seed folder given on the command line.
void save(const std::string& dir, const std::string& name, const dw_bytes& b) {
  save_file(dir + "/" + name, b);
}

// Nests a sequence inside an undefined-length item, followed by a defined-length item. This gives
// the parser both item-length forms two levels deep.
dw_bytes nested(bool explicit_vr) {
  dw_bytes sh = dw_element(explicit_vr, 0x0008, 0x0100, "SH", dw_text("AB"));
  dw_bytes inner = dw_sequence(explicit_vr, 0x0008, 0x1115, {dw_item_undefined(sh)}, true);
  return dw_sequence(explicit_vr, 0x0040, 0xA730, {dw_item_undefined(inner), dw_item(sh)}, true);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the seed folder, is required; otherwise the program exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed-dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  dw_image im;
  im.rows = 2;
  im.columns = 3;
  // The same 2 x 3 image with the nested sequence is written once in explicit VR and once in
  // implicit VR.
  for (bool explicit_vr : {true, false}) {
    ds_writer w = dw_image_dataset(im, explicit_vr);
    w.raw(nested(explicit_vr)).pixels(dw_native_pixels(im), 16);
    save(dir, explicit_vr ? "explicit.dcm" : "implicit.dcm",
         dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class, im.sop_instance, w.out));
  }
  ds_writer enc = dw_image_dataset(im);
  // Two fragments of 7 and 4 bytes, with an offset table holding the single entry 0.
  enc.encapsulated({dw_bytes(7, 1), dw_bytes(4, 2)}, {0});
  save(dir, "encapsulated.dcm", dw_part10("1.2.840.10008.1.2.4.70", im.sop_class, im.sop_instance, enc.out));
  ds_writer bare = dw_image_dataset(im);
  bare.pixels(dw_native_pixels(im), 16);
  // This one is saved without dw_part10, so the seed is a bare dataset.
  save(dir, "bare.dcm", bare.out);
  ds_writer dfl = dw_image_dataset(im);
  dfl.raw(nested(true)).pixels(dw_native_pixels(im), 16);
  // The dataset is raw-deflated before being wrapped, so the target's Deflated expansion path has
  // a valid input.
  save(dir, "deflated.dcm", dw_part10(kDwDeflated, im.sop_class, im.sop_instance, dw_deflate_raw(dfl.out)));
  // Real-world shapes; the decoded icon's frame is only a stand-in here.
  for (const auto& [name, file] : dw_shapes(dw_bytes(64, 0x11), "1.2.840.10008.1.2.5"))
    save(dir, name, file);
  return 0;
}
