// Small files of the shapes real exports hold.
#include "support/dicom_shapes.h"

namespace {

// An 8x8 image; every other field keeps `dw_image`'s defaults, including the SOP class and
// instance that `part10` uses.
dw_image image() {
  dw_image im;
  im.rows = 8;
  im.columns = 8;
  return im;
}

// `w` is taken by value, so the caller's writer is left as it was, and the result is its bytes
// with native pixels appended.
dw_bytes with_pixels(ds_writer w, const dw_image& im) {
  w.pixels(dw_native_pixels(im), 16);
  return w.out;
}

dw_bytes part10(const char* ts, const dw_bytes& ds) {
  const dw_image im = image();
  return dw_part10(ts, im.sop_class, im.sop_instance, ds);
}

// The icon is 4x4, one sample of 8 bits, with a single encapsulated fragment of 16 bytes of 0x5A.
// It is put in an undefined-length item inside sequence (0088,0200).
dw_bytes icon_sequence() {
  ds_writer icon;
  icon.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
  icon.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4);
  icon.us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8);
  icon.encapsulated({dw_bytes(16, 0x5A)});
  return dw_sequence(true, 0x0088, 0x0200, {dw_item_undefined(icon.out)}, true);
}


}  // namespace

// Each level opens an item whose header declares 12 bytes but holds an undefined-length sequence
// and all deeper levels, far more than 12. The outer sequence and the `levels` inner ones are all
// undefined-length, hence `levels`+1 delimiters. For example, levels 2 gives SQ, item, SQ, item,
// SQ, the filler item, then 3 delimiters.
dw_bytes dw_overlapping_items(int levels, size_t filler) {
  dw_bytes nested = dw_item(dw_element(true, 0x0009, 0x1001, "OB", dw_bytes(filler, 0x41)));
  for (int i = 0; i < levels; ++i) {
    dw_bytes item = dw_header(true, 0xFFFE, 0xE000, nullptr, 12);
    dw_bytes sq = dw_header(true, 0x0040, 0xA730, "SQ", 0xFFFFFFFFu);
    item.insert(item.end(), sq.begin(), sq.end());
    item.insert(item.end(), nested.begin(), nested.end());
    nested = item;
  }
  dw_bytes b = dw_header(true, 0x0040, 0xA730, "SQ", 0xFFFFFFFFu);
  b.insert(b.end(), nested.begin(), nested.end());
  for (int i = 0; i < levels + 1; ++i) {
    dw_bytes d = dw_sequence_delimiter();
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

std::vector<std::pair<std::string, dw_bytes>> dw_shapes(const dw_bytes& frame,
                                                        const std::string& frame_syntax) {
  const dw_image im = image();
  std::vector<std::pair<std::string, dw_bytes>> out;

  {
    // This dataset has no Part 10 wrapper. It is implicit VR and starts with a group-length
    // element of 0 before the character set.
    ds_writer w(false);
    w.ul(0x0008, 0x0000, 0).text(0x0008, 0x0005, "CS", "ISO_IR 100");
    w.raw(dw_image_dataset(im, false).out);
    out.emplace_back("shape_bare_implicit.dcm", with_pixels(w, im));
  }
  for (bool explicit_vr : {false, true}) {
    dw_bytes f = dw_meta_implicit(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class,
                                  im.sop_instance);
    dw_bytes ds = with_pixels(dw_image_dataset(im, explicit_vr), im);
    f.insert(f.end(), ds.begin(), ds.end());
    out.emplace_back(explicit_vr ? "shape_implicit_meta_explicit.dcm" : "shape_implicit_meta.dcm",
                     f);
  }
  {
    ds_writer inner(false);
    inner.text(0x0008, 0x0100, "SH", "INNER");
    ds_writer item(false);
    item.text(0x0009, 0x0010, "LO", "NUVIQ PRIVATE")
        .sequence(0x0009, 0x1002, {dw_item_undefined(inner.out)}, true);
    ds_writer w = dw_image_dataset(im);
    // A private UN element of undefined length holds an undefined-length item, which nests its own
    // sequence, and a defined-length item.
    w.raw(dw_undefined(true, 0x0009, 0x1010, "UN", {dw_item_undefined(item.out), dw_item(inner.out)}));
    out.emplace_back("shape_private_un.dcm", part10(kDwExplicitLE, with_pixels(w, im)));
  }
  {
    ds_writer w = dw_image_dataset(im);
    // The main fragment is 200 filler bytes under this syntax. Only `shape_icon_decoded` carries
    // the caller's `frame`, under `frame_syntax`, and it is skipped when `frame` is empty.
    w.raw(icon_sequence()).encapsulated({dw_bytes(200, 0x33)});
    out.emplace_back("shape_icon_j2k.dcm", part10("1.2.840.10008.1.2.4.90", w.out));
    if (!frame.empty()) {
      ds_writer d = dw_image_dataset(im);
      d.raw(icon_sequence()).encapsulated({frame});
      out.emplace_back("shape_icon_decoded.dcm", part10(frame_syntax.c_str(), d.out));
    }
  }
  {
    ds_writer w = dw_image_dataset(im);
    // Six levels with 64-byte filler are written both as is and deflated under the deflated
    // syntax.
    w.raw(dw_overlapping_items(6, 64));
    const dw_bytes ds = with_pixels(w, im);
    out.emplace_back("shape_overlap.dcm", part10(kDwExplicitLE, ds));
    out.emplace_back("shape_overlap_deflated.dcm", part10(kDwDeflated, dw_deflate_raw(ds)));
  }
  {
    dw_bytes f = part10(kDwExplicitLE, with_pixels(dw_image_dataset(im), im));
    // Dropping the last 62 bytes makes the file end inside the pixel data, the element appended
    // last.
    f.resize(f.size() - 62);
    out.emplace_back("shape_cut_pixels.dcm", f);
  }
  for (bool explicit_vr : {true, false}) {
    ds_writer item(explicit_vr);
    // The values are odd-sized (5, 3 and 3 bytes). The same item appears once as undefined-length
    // and once as defined-length.
    item.element(0x0008, 0x1150, "UI", {'1', '.', '2', '.', '3'})
        .element(0x0008, 0x0104, "LO", {'A', 'B', 'C'})
        .element(0x0009, 0x1011, "OB", {1, 2, 3});
    ds_writer w = dw_image_dataset(im, explicit_vr);
    w.sequence(0x0040, 0xA730, {dw_item_undefined(item.out), dw_item(item.out)}, true);
    out.emplace_back(explicit_vr ? "shape_odd_explicit.dcm" : "shape_odd_implicit.dcm",
                     part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, with_pixels(w, im)));
  }
  {
    ds_writer w;
    // The group lengths 326, 999 and 191438 are fixed numbers, not computed from the elements that
    // follow them.
    w.ul(0x0008, 0x0000, 326).raw(dw_image_dataset(im).out);
    ds_writer item;
    item.ul(0x0008, 0x0000, 999).text(0x0008, 0x0100, "SH", "CODE");
    w.sequence(0x0008, 0x1110, {dw_item_undefined(item.out)}, true).ul(0x7FE0, 0x0000, 191438);
    out.emplace_back("shape_group_lengths.dcm", part10(kDwExplicitLE, with_pixels(w, im)));
  }
  {
    ds_writer w = dw_image_dataset(im);
    w.pixels(dw_native_pixels(im), 16).text(0x0009, 0x0010, "LO", "NUVIQ TAIL");
    // The header claims a 100-byte value but only 10 bytes follow, so the file ends inside it.
    w.raw(dw_header(true, 0xFFFC, 0xFFFC, "OB", 100)).raw(dw_bytes(10, 0));
    out.emplace_back("shape_cut_tail.dcm", part10(kDwExplicitLE, w.out));
  }
  for (bool explicit_vr : {true, false}) {
    // Odd values at the top level, in a copied defined-length sequence and
    // after PixelData.
    ds_writer odd(explicit_vr);
    odd.element(0x0029, 0x0010, "LO", {'N', 'Q', 'X'}).element(0x0029, 0x1011, "OB", {1, 2, 3});
    ds_writer w = dw_image_dataset(im, explicit_vr);
    w.raw(odd.out).sequence(0x0040, 0xA730, {dw_item_undefined(odd.out), dw_item(odd.out)}, false);
    // The 3-byte values repeat after PixelData, and a last (FFFC,FFFC) element of 3 bytes closes
    // the dataset.
    w.pixels(dw_native_pixels(im), 16).raw(odd.out).element(0xFFFC, 0xFFFC, "OB", dw_bytes(3, 0));
    out.emplace_back(explicit_vr ? "shape_odd_top.dcm" : "shape_odd_top_implicit.dcm",
                     part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, w.out));
  }
  {
    dw_image small = im;
    small.rows = 3;
    small.columns = 3;
    small.bits_allocated = 8;
    small.bits_stored = 8;
    ds_writer w = dw_image_dataset(small);
    // 3x3 samples of 8 bits give an odd 9-byte OB value.
    w.element(0x7FE0, 0x0010, "OB", dw_native_pixels(small));  // 9 bytes
    out.emplace_back("shape_odd_pixels.dcm", part10(kDwExplicitLE, w.out));
  }
  {
    // The implicit-VR encoding goes both into a deflated file and, unchanged, into one whose meta
    // names explicit VR little endian.
    const dw_bytes ds = with_pixels(dw_image_dataset(im, false), im);
    out.emplace_back("shape_deflated_implicit.dcm", part10(kDwDeflated, dw_deflate_raw(ds)));
    out.emplace_back("shape_named_explicit_implicit.dcm", part10(kDwExplicitLE, ds));
  }
  {
    ds_writer inner;
    inner.text(0x0008, 0x0100, "SH", "CODE1");
    ds_writer w = dw_image_dataset(im);
    // This is a UN element of undefined length in an explicit-VR dataset, holding one
    // undefined-length item.
    w.raw(dw_undefined(true, 0x0029, 0x1010, "UN", {dw_item_undefined(inner.out)}));
    out.emplace_back("shape_un_explicit.dcm", part10(kDwExplicitLE, with_pixels(w, im)));
  }
  {
    // VR letters no standard names, read with a 2-byte length: at the top
    // level, in an undefined-length and a defined-length item, after PixelData.
    ds_writer odd;
    odd.text(0x0029, 0x0010, "LO", "NUVIQ VR")
        .element(0x0029, 0x1001, "S@", {'A', 'B', 'C', 'D'})
        .element(0x0029, 0x1002, "??", {'X', 'Y', 'Z'})
        .element(0x0029, 0x1003, "ob", {1, 2});
    ds_writer w = dw_image_dataset(im);
    w.raw(odd.out)
        .sequence(0x0029, 0x1010, {dw_item_undefined(odd.out)}, true)
        .sequence(0x0029, 0x1011, {dw_item(odd.out)}, false);
    w.pixels(dw_native_pixels(im), 16);
    // The same unknown VR letters appear again in private group 7FE1, after the pixel data.
    w.text(0x7FE1, 0x0010, "LO", "NUVIQ VR").element(0x7FE1, 0x1001, "S@", {'T', 'A', 'I', 'L'});
    out.emplace_back("shape_unknown_vr.dcm", part10(kDwExplicitLE, w.out));
  }
  return out;
}
