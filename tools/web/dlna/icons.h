// The device's icons, drawn by icons/draw_icons.py and compiled in.
#pragma once

#include "web/page.h"

extern const page_file kIconFiles[];
extern const size_t kIconFileCount;
