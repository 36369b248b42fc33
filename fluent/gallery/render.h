#pragma once

#include <QString>

namespace gallery {

class Config;
class GalleryWindow;

// Shows `window` (built with animations off) offscreen in the light and then the dark theme (set
// through `config`) and writes one PNG per page and per overlay into `dir`, named
// gallery-<theme>-<shot>.png; prints each path written. False when the folder
// or any image could not be written, or an image came out blank.
bool renderGallery(GalleryWindow &window, Config &config, const QString &dir);

} // namespace gallery
