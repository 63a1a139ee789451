#pragma once

// The members a daemon method's params may carry, declared where the method
// is registered: the request loop refuses a request carrying any other
// member, or a member of another JSON type, before the method runs. A method
// that reads a member it never declared would be told of it by every
// request; one that ignored an undeclared member would take a misspelt or
// guessed name for a change made.
//
// A row of the method tables takes a MethodParams, which only its list
// constructs: no method is registered without naming what it reads.

#include "core/base/json_fwd.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::daemon {

// The JSON type a member must have when it is present and not null (null
// reads as absent everywhere). Any: the method judges the value itself.
enum class ParamKind { Any, String, Boolean, Object, Array };

struct Param {
    std::string_view name;
    ParamKind kind = ParamKind::Any;
};

class MethodParams {
public:
    // The members, each once; `{}` for a method that reads none.
    MethodParams(std::initializer_list<Param> members) : members_(members) {}

    const std::vector<Param>& members() const { return members_; }

    // The text of the -32602 refusal of `params` for `method`: "{method}:
    // unknown field `{key}`, expected one of `a`, `b`" (or "..., {method}
    // takes no params"), or "{method}: `{key}` must be a {type}"; none when
    // every member is declared and of its type. Params that are no object
    // are the method's to judge.
    std::optional<std::string> refusal(std::string_view method, const json::Value& params) const;

private:
    std::vector<Param> members_;
};

} // namespace tolvex::daemon
