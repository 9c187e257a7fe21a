// Small files of the shapes real exports hold and that once went wrong in
// the repair rewrite: bare and meta groups in implicit VR, private UN of
// undefined length, icons with encapsulated pixels, overlapping items, cut
// pixel data, odd values in sequences, stale group lengths, a cut tail;
// odd values anywhere, an odd PixelData, implicit data sets under a Deflated
// or an Explicit VR syntax, explicit items under an undefined-length UN, VR
// letters no standard names.
// Seeds for the fuzz targets; built only from the DICOM writer.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "support/dicom_writer.h"

// Named files, one per shape. frame is one compressed frame of the image
// (rows x columns 8 x 8, 16 bits) in the syntax frame_syntax; the icon
// shape with decoded pixels is left out when frame is empty.
std::vector<std::pair<std::string, dw_bytes>> dw_shapes(const dw_bytes& frame,
                                                        const std::string& frame_syntax);

// An undefined-length SQ whose defined-length items each cover only the
// header of an undefined-length SQ that runs on into the next item, levels
// deep, around one item holding filler bytes: a walk that resumes at each
// item's declared end copies the tail once per level.
dw_bytes dw_overlapping_items(int levels, size_t filler);
