/*
 * Turns a GitRemote into JSON and back, with both directions using the same two keys; the template
 * writer is defined here, so callers elsewhere link against the instantiations at the end.
 */
#include "core/git/remote.hpp"

#include "core/base/json.hpp"

namespace tolvex::git {

Result<GitRemote, json::DecodeError> decode_json(const json::Value& v, json::Tag<GitRemote>) {
    static const auto record = json::Record<GitRemote>("GitRemote")
                                   .required("remote_url", &GitRemote::remote_url)
                                   .required("host_name", &GitRemote::host_name);
    return record.read(v);
}

template <json::JsonType J>
J to_json(const GitRemote& remote) {
    J out = J::object();
    out["remote_url"] = remote.remote_url;
    out["host_name"] = remote.host_name;
    return out;
}

template json::Value to_json<json::Value>(const GitRemote&);
template json::OrderedValue to_json<json::OrderedValue>(const GitRemote&);

} // namespace tolvex::git
