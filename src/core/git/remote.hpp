#pragma once

// The git remote a project keeps: the remote's URL as git reports it and the
// name of the host that serves it.
//
// JSON form {"remote_url": .., "host_name": ..}, both always written in that
// order; reading requires both ("missing field `x`"), skips unknown keys and
// accepts the two-element array as well.

#include "core/base/json_fwd.hpp"

#include <string>

namespace tolvex::git {

struct GitRemote {
    std::string remote_url;
    std::string host_name;

    friend bool operator==(const GitRemote&, const GitRemote&) = default;
};

Result<GitRemote, json::DecodeError> decode_json(const json::Value& v, json::Tag<GitRemote>);
template <json::JsonType J>
J to_json(const GitRemote& remote);

} // namespace tolvex::git
