/*
 * Turns the text of a CSS colour value into red, green, blue and alpha fractions, or into nothing
 * when the form is unknown. parse_css_color tries in turn a leading '#', the word transparent, a
 * binary search in a sorted table of names and a function call. A function body is cut into
 * arguments by split_args, and parse_rgb or parse_hsl then checks their number and reads each one
 * through parse_token. Values out of range are clamped, while malformed numbers and unknown units
 * make the whole colour fail. The table is constant, so calls share no changing state.
 */
#include "core/project_appearance/css_color.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::project_appearance {

namespace {

// The colour is packed as 0xRRGGBB: coral, 0xff7f50, is red 255, green 127, blue 80. Names are
// stored in lower case, because the lookup lowers its key first and then compares exactly.
struct Named {
    std::string_view name;
    std::uint32_t rgb;
};

// Sorted by name for the binary search.
constexpr std::array<Named, 148> kNamed{{
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff}, {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4}, {"black", 0x000000},
    {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c},
    {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9}, {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f}, {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000}, {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1}, {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969}, {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0}, {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff}, {"gold", 0xffd700},
    {"goldenrod", 0xdaa520}, {"gray", 0x808080}, {"green", 0x008000}, {"greenyellow", 0xadff2f},
    {"grey", 0x808080}, {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4}, {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082}, {"ivory", 0xfffff0}, {"khaki", 0xf0e68c}, {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5}, {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd}, {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080}, {"lightcyan", 0xe0ffff}, {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90}, {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1}, {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa}, {"lightskyblue", 0x87cefa}, {"lightslategray", 0x778899}, {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0}, {"lime", 0x00ff00}, {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000}, {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3}, {"mediumpurple", 0x9370db}, {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee}, {"mediumspringgreen", 0x00fa9a}, {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585}, {"midnightblue", 0x191970}, {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5}, {"navajowhite", 0xffdead}, {"navy", 0x000080}, {"oldlace", 0xfdf5e6},
    {"olive", 0x808000}, {"olivedrab", 0x6b8e23}, {"orange", 0xffa500}, {"orangered", 0xff4500},
    {"orchid", 0xda70d6}, {"palegoldenrod", 0xeee8aa}, {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093}, {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9}, {"peru", 0xcd853f},
    {"pink", 0xffc0cb}, {"plum", 0xdda0dd}, {"powderblue", 0xb0e0e6}, {"purple", 0x800080},
    {"rebeccapurple", 0x663399}, {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513}, {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee}, {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd}, {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f}, {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080},
    {"thistle", 0xd8bfd8}, {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee},
    {"wheat", 0xf5deb3}, {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
}};

// Vertical tab is left out, which std::isspace would accept in the default locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The result is a view into the caller's characters, so it is valid only as long as they are. Text
// made only of white space gives an empty view.
std::string_view css_trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Takes the packed form of the name table: each byte is shifted down, masked and divided by 255,
// so 0xff becomes exactly 1.
Rgba from_rgb(std::uint32_t rgb, float alpha = 1) {
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
            static_cast<float>(rgb & 0xff) / 255.0f, alpha};
}

// Expects the digits without the '#'. Three or four digits hold one per channel, six or eight hold
// two; other lengths, the empty one included, are refused before a digit is read, which also keeps
// the index within `d`.
std::optional<Rgba> parse_hex(std::string_view h) {
    if (h.size() != 3 && h.size() != 4 && h.size() != 6 && h.size() != 8) {
        return std::nullopt;
    }
    std::array<unsigned, 8> d{};
    for (std::size_t i = 0; i < h.size(); ++i) {
        const char c = h[i];
        if (c >= '0' && c <= '9') d[i] = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d[i] = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d[i] = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    // Alpha starts at 255 so that the forms without alpha digits come out opaque; the loops below
    // overwrite it only when a fourth channel is present.
    std::array<unsigned, 4> ch{0, 0, 0, 255};
    if (h.size() <= 4) {
        // Multiplying by 17 is the same as writing the digit twice: f gives 15 * 17 = 255, and 8
        // gives 136, which is 0x88.
        for (std::size_t i = 0; i < h.size(); ++i) ch[i] = d[i] * 17;
    } else {
        // Two digits make one byte: "80" gives 8 * 16 + 0 = 128.
        for (std::size_t i = 0; i < h.size() / 2; ++i) ch[i] = d[2 * i] * 16 + d[2 * i + 1];
    }
    return Rgba{ch[0] / 255.0f, ch[1] / 255.0f, ch[2] / 255.0f, ch[3] / 255.0f};
}

// A number, optionally followed by "%" (percent) or an angle unit.
struct Token {
    double value = 0;
    // Whatever followed the number, in lower case and not checked here; empty for a bare number.
    // Each caller decides which units it accepts.
    std::string unit;
};

// Reads an optional sign, then a run of digits and dots, and hands back the rest as the unit.
// "50%" gives 50 and "%", "-0.5turn" gives -0.5 and "turn". An exponent is not part of the number:
// "1e2" gives 1 with the unit "e2", which the callers refuse.
std::optional<Token> parse_token(std::string_view t) {
    t = css_trim(t);
    if (t.empty()) {
        return std::nullopt;
    }
    std::size_t i = 0;
    if (t[i] == '+' || t[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
    // A sign with nothing numeric after it, or a word such as "none", ends here.
    if (i == digits) {
        return std::nullopt;
    }
    std::string num(t.substr(0, i));
    // std::from_chars accepts a leading minus but not a plus, so "+5" would fail without this.
    if (num.front() == '+') num.erase(0, 1);
    double v = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // The scan above lets several dots through. For "1.2.3" from_chars stops after "1.2", short of
    // the end, and the token is refused. A number too large for a double is reported through `ec`.
    if (ec != std::errc() || end != num.data() + num.size()) {
        return std::nullopt;
    }
    return Token{v, ascii_lowercase(t.substr(i))};
}

// The arguments of a function: "a, b, c[, d]" or "a b c[ / d]".
std::optional<std::vector<std::string_view>> split_args(std::string_view body) {
    std::vector<std::string_view> out;
    // The loop runs while i <= size, so an empty last piece is kept: "1,2," gives "1", "2" and "".
    // Dropping it would hide a trailing comma; as it stands, parse_token refuses the empty piece
    // if the argument count has not already failed.
    auto push_all = [&out](std::string_view s, auto pred) {
        std::size_t i = 0;
        while (i <= s.size()) {
            const std::size_t j = std::min(s.size(), static_cast<std::size_t>(
                                                         std::find_if(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), pred) - s.begin()));
            out.push_back(css_trim(s.substr(i, j - i)));
            i = j + 1;
        }
    };
    // One comma anywhere selects the comma syntax, and a slash is then ordinary text. In "1, 2, 3
    // / 0.5" the third piece is "3 / 0.5", whose unit no caller accepts.
    if (body.find(',') != std::string_view::npos) {
        push_all(body, [](char c) { return c == ','; });
        return out;
    }
    // The slash is cut out before splitting at white space, so it needs no spaces around it: "0 0
    // 0/50%" gives "0", "0", "0" and "50%".
    const auto slash = body.find('/');
    const std::string_view main = slash == std::string_view::npos ? body : body.substr(0, slash);
    std::size_t i = 0;
    while (i < main.size()) {
        while (i < main.size() && is_space(main[i])) ++i;
        const std::size_t start = i;
        while (i < main.size() && !is_space(main[i])) ++i;
        if (i > start) out.push_back(main.substr(start, i - start));
    }
    if (slash != std::string_view::npos) {
        // Pushed even when empty, so that "1 2 3 /" has four arguments and fails on its alpha
        // instead of passing as an opaque colour.
        out.push_back(css_trim(body.substr(slash + 1)));
    }
    return out;
}

// Clamps as a double and narrows afterwards, so a huge input never reaches the conversion to
// float.
float clamp01(double v) {
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

// "50%" and "0.5" both give 0.5, and "150%" is clamped to 1. Units other than the percent sign are
// refused.
std::optional<float> alpha_of(std::string_view text) {
    auto t = parse_token(text);
    if (!t) return std::nullopt;
    if (t->unit == "%") return clamp01(t->value / 100.0);
    if (!t->unit.empty()) return std::nullopt;
    return clamp01(t->value);
}

// Each channel is judged by its own unit, so numbers and percentages may be mixed: "100%", "0",
// "51" gives 1, 0 and 0.2. A channel of 300 is clamped to 1.
std::optional<Rgba> parse_rgb(const std::vector<std::string_view>& args) {
    if (args.size() != 3 && args.size() != 4) return std::nullopt;
    std::array<float, 3> ch{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto t = parse_token(args[i]);
        if (!t) return std::nullopt;
        if (t->unit == "%") ch[i] = clamp01(t->value / 100.0);
        else if (t->unit.empty()) ch[i] = clamp01(t->value / 255.0);
        else return std::nullopt;
    }
    float a = 1;
    if (args.size() == 4) {
        auto av = alpha_of(args[3]);
        if (!av) return std::nullopt;
        a = *av;
    }
    return Rgba{ch[0], ch[1], ch[2], a};
}

// Brings the hue to degrees, then to a fraction of a turn, and computes the three channels from
// one formula.
std::optional<Rgba> parse_hsl(const std::vector<std::string_view>& args) {
    if (args.size() != 3 && args.size() != 4) return std::nullopt;
    auto h = parse_token(args[0]);
    auto s = parse_token(args[1]);
    auto l = parse_token(args[2]);
    if (!h || !s || !l) return std::nullopt;
    double hue = h->value;
    // Half a turn may be written as 180, 180deg, 200grad (200 * 0.9) or 0.5turn; a bare number
    // counts as degrees.
    if (h->unit == "rad") hue = hue * 180.0 / M_PI;
    else if (h->unit == "grad") hue = hue * 0.9;
    else if (h->unit == "turn") hue = hue * 360.0;
    else if (!h->unit.empty() && h->unit != "deg") return std::nullopt;
    // The percent sign is optional here: "50" and "50%" both mean one half after the division
    // below.
    if ((s->unit != "%" && !s->unit.empty()) || (l->unit != "%" && !l->unit.empty())) return std::nullopt;
    const double sat = std::clamp(s->value / 100.0, 0.0, 1.0);
    const double light = std::clamp(l->value / 100.0, 0.0, 1.0);
    // std::fmod keeps the sign of its first argument, so 360 is added and the remainder taken
    // again. A hue of -90 becomes 270 and then 0.75; 450 becomes 90 and then 0.25.
    hue = std::fmod(std::fmod(hue, 360.0) + 360.0, 360.0) / 360.0;
    // `n` is the channel's offset on a circle of twelve steps. For hue 120, full saturation and
    // lightness one half, `a` is 0.5. Red has k = 4 and gives 0.5 - 0.5 = 0, green has k = 0 and
    // gives 0.5 + 0.5 = 1, and blue has k = 8 and gives 0.
    auto channel = [&](double n) {
        const double k = std::fmod(n + hue * 12.0, 12.0);
        const double a = sat * std::min(light, 1.0 - light);
        return light - a * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0}));
    };
    float alpha = 1;
    if (args.size() == 4) {
        auto av = alpha_of(args[3]);
        if (!av) return std::nullopt;
        alpha = *av;
    }
    // The offsets 0, 8 and 4 belong to red, green and blue in that order; exchanging them would
    // exchange the colours.
    return Rgba{clamp01(channel(0)), clamp01(channel(8)), clamp01(channel(4)), alpha};
}

} // namespace

std::optional<Rgba> parse_css_color(std::string_view text) {
    text = css_trim(text);
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.front() == '#') {
        return parse_hex(text.substr(1));
    }
    // Lowered once for everything that follows, so function names and units can be compared with
    // lower-case literals.
    const std::string name = ascii_lowercase(text);
    // Handled apart from the table, whose entries carry no alpha.
    if (name == "transparent") {
        return Rgba{0, 0, 0, 0};
    }
    // The search stops at the first name not less than the key, which may be a different one:
    // "blu" lands on "blue". The equality test below decides. A new entry out of order could make
    // lookups miss.
    const auto it = std::lower_bound(kNamed.begin(), kNamed.end(), name,
                                     [](const Named& n, const std::string& key) { return n.name < key; });
    if (it != kNamed.end() && it->name == name) {
        return from_rgb(it->rgb);
    }
    const auto open = name.find('(');
    // With a '(' found and a final ')', the name is at least open + 2 long, so the length computed
    // below cannot wrap around.
    if (open == std::string::npos || name.back() != ')') {
        return std::nullopt;
    }
    const std::string fn(trim(std::string_view(name).substr(0, open)));
    // Leaves out both parentheses: "rgb(1 2 3)" has size 10 and open 3, so 5 characters remain.
    // The arguments are views into `name`, which must outlive them.
    auto args = split_args(std::string_view(name).substr(open + 1, name.size() - open - 2));
    if (!args) {
        return std::nullopt;
    }
    // Both spellings take the same path; alpha depends on the number of arguments, not on the
    // final "a".
    if (fn == "rgb" || fn == "rgba") {
        return parse_rgb(*args);
    }
    if (fn == "hsl" || fn == "hsla") {
        return parse_hsl(*args);
    }
    return std::nullopt;
}

} // namespace tolvex::project_appearance
