#pragma once

// CSS colour values: named colours, "transparent", hexadecimal (#rgb, #rgba,
// #rrggbb, #rrggbbaa) and the functional notations rgb(), rgba(), hsl() and
// hsla() in both the comma and the space-separated syntax. Names and
// function names are matched without regard to ASCII case.

#include <optional>
#include <string_view>

namespace tolvex::project_appearance {

// Each channel a fraction from 0 to 1.
struct Rgba {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 1;
};

std::optional<Rgba> parse_css_color(std::string_view text);

} // namespace tolvex::project_appearance
