/*
 * Decodes the resource library's PNG bytes into toolkit images, leaving the result null when
 * nothing can be decoded.
 */
#include "agent/ui/ResourceIcons.h"

#include "agent/foundation/CResourceLibrary.h"

QIcon ResourceIcon(unsigned id) {
  QIcon icon;
  for (const CResourceLibrary::IconImage& image : CResourceLibrary::LoadIconImages(id)) {
    QPixmap pixmap;
    // An image that fails to decode is skipped, and the icon keeps its other sizes.
    if (pixmap.loadFromData(image.png.data(), static_cast<uint>(image.png.size()), "PNG")) icon.addPixmap(pixmap);
  }
  return icon;
}

QPixmap ResourcePixmap(unsigned id, unsigned size) {
  const std::vector<unsigned char> png = CResourceLibrary::LoadIcon(id, size);
  QPixmap pixmap;
  pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG");
  return pixmap;
}
