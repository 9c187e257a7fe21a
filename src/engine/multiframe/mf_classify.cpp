// Decides from a parsed header whether a multi-frame file can be split.
#include <cstring>

#include "engine/common/text.h"
#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"

int mf_classify(const dicom_info* info, char* reason, size_t reason_size) {
  if (info->number_of_frames < 2) return 0;
  // Colour first: a colour file is refused as colour whatever its syntax.
  if (!dicom_is_grayscale(info)) {
    set_message(reason, reason_size, "%s", "彩色多帧");
    return -1;
  }
  if (std::strcmp(info->transfer_syntax_uid, "1.2.840.10008.1.2") == 0) {
    set_message(reason, reason_size, "%s", "隐式 VR 的多帧文件暂不支持");
    return -1;
  }
  if (std::strcmp(info->transfer_syntax_uid, "1.2.840.10008.1.2.2") == 0) {
    set_message(reason, reason_size, "%s", "Big Endian 多帧暂不支持");
    return -1;
  }
  if (info->rows == 0 || info->columns == 0) {
    set_message(reason, reason_size, "%s", "多帧文件缺少 Rows/Columns");
    return -1;
  }
  if (info->bits_allocated == 8 || info->bits_allocated == 16) return 1;
  set_message(reason, reason_size, "%s", "多帧文件的 BitsAllocated 不是 8 或 16");
  return -1;
}
