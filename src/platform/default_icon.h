#pragma once
// The application icon as raw pixels, compiled in by the build: the default
// window icon, which the tray icon uses too.
#include <cstddef>

namespace pelorin {

struct DefaultIcon {
  const unsigned char* rgba;  // rows top to bottom, 4 bytes a pixel
  std::size_t size;
  int width;
  int height;
};

const DefaultIcon& default_window_icon();

}  // namespace pelorin
