// The main window's layout as the tests that drive the program through xdotool see it: the
// window centred on a 1920 x 1080 screen, and the places of its buttons, rows and dialogs in
// window coordinates.
#pragma once

#include <cstring>

namespace window_layout {

constexpr int kScreenW = 1920, kScreenH = 1080;
constexpr int kWinW = 360, kWinH = 600;
constexpr int kWinX = (kScreenW - kWinW) / 2, kWinY = (kScreenH - kWinH) / 2;  // centred

struct Pt {
    int x, y;
};
// Title bar (0..40): the settings button 40 wide left of the 40-wide close button.
constexpr Pt kMenuButton{300, 20}, kQuitButton{340, 20}, kTitle{100, 20};
// Mode row (40..80): "auto" 10 from the left, "manual" 10 from the right, 165 wide each.
constexpr Pt kManualButton{267, 60};
// Search row (80..120): the search button 40 x 40, 10 from the right edge.
constexpr Pt kSearchButton{330, 100};
// List area (120..595): the list box 350 x 470 centred in it; rows 70 high; in the manual mode
// the 30-high address row comes first. A row: icon column 80, name and address 200 (each 35
// high, 20 from the column's left edge), state image 60 x 60 centred in the last 60.
constexpr int kListX = 5, kListY = 122, kRowH = 70, kAddressRowH = 30;
constexpr int kStateX = kListX + 80 + 200, kStateW = 60;
inline Pt StateImage(int row, bool manual) {
    return {kStateX + kStateW / 2, kListY + (manual ? kAddressRowH : 0) + row * kRowH + kRowH / 2};
}
// Settings menu: 180 wide at the right end of the title bar, pushed inside the window, just
// below the title bar; entries 40 high (the toolkit's menu item). The capture-ratio submenu
// (100 wide) opens beside its entry, on the left, where there is room.
constexpr int kMenuX = kWinW - 180, kMenuY = 40, kMenuItemH = 40;
inline Pt MenuEntry(int i) { return {kMenuX + 90, kMenuY + i * kMenuItemH + kMenuItemH / 2}; }
constexpr int kSubMenuX = kMenuX - 100 + 1;  // the toolkit overlaps a cascade by 1 pixel
inline Pt RatioEntry(int i) { return {kSubMenuX + 50, kMenuY + 2 * kMenuItemH + i * kMenuItemH + kMenuItemH / 2}; }
// PIN dialog at (0, 50), 360 x 410, with the toolkit's dialog padding of 12: a 60-high title,
// then the body with the 40-high field 5 below its top, the keypad grid 20 below the field
// (3 x 4 buttons of the toolkit's 100 x 40, spacing 10, centred), OK 20 above the body's end.
constexpr int kPinPad = 12, kPinX = 0 + kPinPad, kPinBodyY = 50 + kPinPad + 60;
constexpr int kKeypadY = kPinBodyY + 5 + 40 + 20, kKeyW = 100, kKeyH = 40, kKeyGap = 10;
constexpr int kKeypadX = kPinX + (kWinW - 2 * kPinPad - (3 * kKeyW + 2 * kKeyGap)) / 2;
inline Pt Key(char k) {
    static const char* order = "123456789*0";  // then "backspace"
    int i = static_cast<int>(strchr(order, k) - order);
    return {kKeypadX + (i % 3) * (kKeyW + kKeyGap) + kKeyW / 2, kKeypadY + (i / 3) * (kKeyH + kKeyGap) + kKeyH / 2};
}
constexpr Pt kPinOk{kWinW / 2, kPinBodyY + 330 - 20 - kKeyH / 2};
// A spot of the PIN body ("#EBEBEB") between the field and the keypad, left of both.
constexpr Pt kPinBodySpot{15, kKeypadY - 8};

}  // namespace window_layout
