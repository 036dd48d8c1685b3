// Icons of the resource library as toolkit icons.
#pragma once
#include <QIcon>
#include <QPixmap>

// Every image of the numbered icon; a null icon when it is missing.
QIcon ResourceIcon(unsigned id);
// The image of the icon closest to `size` pixels.
QPixmap ResourcePixmap(unsigned id, unsigned size);
