// Helper of the desktop end-to-end test. Subcommands:
//   package OUT N           write a ZIP of N small CT slices (pixel spacing
//                           0.482422, thickness 1, positions 0\0\i)
//   close WINDOW            ask a window to close, as a window manager does
//   file-manager LOG        stand in for the desktop's file manager on the
//                           session bus; ShowItems URIs are appended to LOG
//   find-block PPM RRGGBB W H
//                           centre "x y" of the top-most filled block of that
//                           colour at least W x H pixels
//   find-dashed PPM RRGGBB  centre "x y" of the first box whose border is
//                           dashed in that colour (the page's drop zone)
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/dicom_writer.h"

namespace {

int make_package(const char* out, int count) {
  std::vector<archive_member> members;
  for (int i = 0; i < count; ++i) {
    dw_image image;
    image.rows = 16;
    image.columns = 16;
    image.instance_number = i + 1;
    image.position[2] = i * 1.0;
    image.pixel_spacing[0] = image.pixel_spacing[1] = 0.482422;
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.1." + std::to_string(i + 1);
    char name[64];
    std::snprintf(name, sizeof name, "case/IMG%04d.dcm", i + 1);
    members.push_back({name, dw_image_file(image)});
  }
  return write_archive(out, archive_kind::zip, members) ? 0 : 1;
}

int close_window(const char* id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::strtoul(id, nullptr, 0));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}

constexpr const char kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/>"
    "<arg type='s' direction='in'/></method>"
    "</interface></node>";

void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer log_path) {
  if (std::strcmp(method, "ShowItems") == 0) {
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    FILE* log = std::fopen(static_cast<const char*>(log_path), "a");
    const char* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) {
      if (log) std::fprintf(log, "%s\n", uri);
    }
    if (log) std::fclose(log);
    g_variant_iter_free(uris);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

int file_manager(const char* log_path) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (node == nullptr || bus == nullptr) return 1;
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                    &vtable, const_cast<char*>(log_path), nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
  auto quit = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(bus);
  g_dbus_node_info_unref(node);
  return 0;
}

struct image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
};

// Binary PPM (P6, maxval 255) as ImageMagick writes it.
bool read_ppm(const char* path, image* img) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  int maxval = 0;
  bool ok = std::fscanf(f, "P6 %d %d %d", &img->width, &img->height, &maxval) == 3 &&
            maxval == 255 && img->width > 0 && img->height > 0 && img->width < 20000 &&
            img->height < 20000 && std::fgetc(f) != EOF;
  if (ok) {
    img->rgb.resize(static_cast<size_t>(img->width) * img->height * 3);
    ok = std::fread(img->rgb.data(), 1, img->rgb.size(), f) == img->rgb.size();
  }
  std::fclose(f);
  return ok;
}

int find_block(const char* path, const char* hex, int min_w, int min_h) {
  image img;
  if (!read_ppm(path, &img)) return 2;
  uint32_t colour = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
  // Consecutive rows that each hold a run of the colour at least min_w long
  // form a block (text inside a button leaves its side paddings as runs).
  int top = -1, left = 0, right = 0;
  for (int y = 0; y <= img.height; ++y) {
    int row_l = -1, row_r = -1;
    for (int x = 0; y < img.height && x < img.width;) {
      if (img.at(x, y) != colour) {
        ++x;
        continue;
      }
      int start = x;
      while (x < img.width && img.at(x, y) == colour) ++x;
      if (x - start < min_w) continue;
      if (row_l < 0) row_l = start;
      row_r = x;
    }
    if (row_l >= 0) {
      if (top < 0) {
        top = y;
        left = row_l;
        right = row_r;
      } else {
        left = std::min(left, row_l);
        right = std::max(right, row_r);
      }
      continue;
    }
    if (top >= 0 && y - top >= min_h) {
      std::printf("%d %d\n", (left + right) / 2, (top + y) / 2);
      return 0;
    }
    top = -1;
  }
  return 1;
}

// A row is dashed when the colour forms many short runs in it; returns the
// span from the first run's start to the last run's end.
bool dashed_row(const image& img, int y, uint32_t colour, int* first, int* last) {
  int runs = 0;
  for (int x = 0; x < img.width;) {
    if (img.at(x, y) != colour) {
      ++x;
      continue;
    }
    int start = x;
    while (x < img.width && img.at(x, y) == colour) ++x;
    if (x - start < 2 || x - start > 30) continue;
    if (runs++ == 0) *first = start;
    *last = x;
  }
  return runs >= 12;
}

int find_dashed(const char* path, const char* hex) {
  image img;
  if (!read_ppm(path, &img)) return 2;
  uint32_t colour = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
  int top = -1, first = 0, last = 0;
  for (int y = 0; y < img.height; ++y) {
    int f = 0, l = 0;
    if (!dashed_row(img, y, colour, &f, &l)) continue;
    if (top < 0) {
      top = y;
      first = f;
      last = l;
    } else if (y - top > 20 && std::abs(f - first) < 16) {
      std::printf("%d %d\n", (first + last) / 2, (top + y) / 2);
      return 0;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "package" && argc == 4) return make_package(argv[2], std::atoi(argv[3]));
  if (cmd == "close" && argc == 3) return close_window(argv[2]);
  if (cmd == "file-manager" && argc == 3) return file_manager(argv[2]);
  if (cmd == "find-block" && argc == 6) {
    return find_block(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (cmd == "find-dashed" && argc == 4) return find_dashed(argv[2], argv[3]);
  std::fprintf(stderr, "usage: desk_e2e_helper package|close|file-manager|find-block|find-dashed ...\n");
  return 2;
}
