#include "core/persistence/tolerant.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::persistence::testing_tolerant {

// A small enum with a tolerant fallback, standing in for the unit model's
// scope and lifecycle types.
enum class Colour { Red, Green, Unknown };

Result<Colour, json::DecodeError> decode_json(const json::Value& v, json::Tag<Colour>) {
    static const auto table = json::ExternalEnum<Colour>()
                                  .unit("Red", Colour::Red)
                                  .unit("Green", Colour::Green)
                                  .unit("Unknown", Colour::Unknown);
    return table.read(v);
}

struct Paint {
    Colour colour = Colour::Red;
    std::optional<std::uint16_t> size;
    std::vector<Colour> extras;
    std::string name;
};

Result<Paint, json::DecodeError> decode_json(const json::Value& v, json::Tag<Paint>) {
    static const auto record = json::Record<Paint>("Paint")
                                   .required("colour", &Paint::colour, tolerant_field<Colour>)
                                   .defaulted("size", &Paint::size, tolerant_option<std::uint16_t>)
                                   .required("extras", &Paint::extras, tolerant_vec<Colour>)
                                   .required("name", &Paint::name);
    return record.read(v);
}

} // namespace tolvex::persistence::testing_tolerant

template <>
struct tolvex::persistence::WireFallback<tolvex::persistence::testing_tolerant::Colour> {
    static testing_tolerant::Colour wire_fallback() { return testing_tolerant::Colour::Unknown; }
};

namespace tolvex::persistence {
namespace {

using testing_tolerant::Colour;
using testing_tolerant::Paint;

TEST(Persistence, TolerantMembersFallBackAndTheRestOfTheRecordDecodes) {
    struct Case {
        const char* text;
        Colour colour;
        std::optional<std::uint16_t> size;
        std::vector<Colour> extras;
    };
    const Case cases[] = {
        {R"({"colour":"Green","size":3,"extras":["Red"],"name":"n"})", Colour::Green, 3, {Colour::Red}},
        {R"({"colour":{"Violet":{"x":1}},"size":3,"extras":[],"name":"n"})", Colour::Unknown, 3, {}},
        {R"({"colour":7,"size":null,"extras":["Red"],"name":"n"})", Colour::Unknown, std::nullopt, {Colour::Red}},
        {R"({"colour":"Red","size":{"odd":true},"extras":[],"name":"n"})", Colour::Red, std::nullopt, {}},
        {R"({"colour":"Red","size":70000,"extras":[],"name":"n"})", Colour::Red, std::nullopt, {}},
        {R"({"colour":"Red","extras":["Red","Violet",5,"Green"],"name":"n"})", Colour::Red, std::nullopt,
         {Colour::Red, Colour::Green}},
        // The positional form goes through the same readers.
        {R"(["Blue", 9, ["Green", null], "n"])", Colour::Unknown, 9, {Colour::Green}},
    };
    for (const auto& c : cases) {
        auto p = json::read<Paint>(test::json_of(c.text));
        ASSERT_TRUE(p) << c.text << ": " << p.error().display();
        EXPECT_EQ(p->colour, c.colour) << c.text;
        EXPECT_EQ(p->size, c.size) << c.text;
        EXPECT_EQ(p->extras, c.extras) << c.text;
        EXPECT_EQ(p->name, "n") << c.text;
    }
}

TEST(Persistence, TolerantVecStillFailsTheRecordWhenNotAList) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"({"a":1})", "invalid type: map, expected a sequence"},
        {R"("Red")", "invalid type: string \"Red\", expected a sequence"},
        {"3", "invalid type: integer `3`, expected a sequence"},
    };
    for (const auto& [extras, message] : cases) {
        const std::string text = std::string(R"({"colour":"Red","extras":)") + extras + R"(,"name":"n"})";
        auto p = json::read<Paint>(test::json_of(text));
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error().display(), message);
    }
}

TEST(Persistence, TolerantReadersLeaveOtherMembersStrict) {
    // A strict member still fails the whole record; a missing tolerant member
    // follows the record's own presence rule.
    auto bad_name = json::read<Paint>(test::json_of(R"({"colour":"Violet","extras":[],"name":5})"));
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().display(), "invalid type: integer `5`, expected a string");
    auto missing = json::read<Paint>(test::json_of(R"({"extras":[],"name":"n"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `colour`");
}

TEST(Persistence, TolerantWithFormsUseTheGivenReader) {
    auto only_even = [](const json::Value& v) -> Result<Colour, json::DecodeError> {
        auto n = json::read<int>(v);
        if (!n || *n % 2 != 0) {
            return Err(json::DecodeError::custom("odd"));
        }
        return Colour::Green;
    };
    EXPECT_EQ(*tolerant_field_with(only_even)(test::json_of("3")), Colour::Unknown);
    EXPECT_EQ(*tolerant_field_with(only_even)(test::json_of("4")), Colour::Green);
    EXPECT_EQ(*tolerant_option_with(only_even)(test::json_of("3")), std::nullopt);
    EXPECT_EQ(*tolerant_vec_with(only_even)(test::json_of("[1,2,3,4]")),
              (std::vector<Colour>{Colour::Green, Colour::Green}));
}

} // namespace
} // namespace tolvex::persistence
