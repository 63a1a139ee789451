/*
 * Converts the release manifest between JSON and the Artifact and UpdateManifest structs.
 * parse_manifest turns the served bytes into a JSON value and reads that as an UpdateManifest,
 * while the to_json templates write both structs back. Only the form is judged here: verify.cpp
 * checks the signature before it calls parse_manifest and the expiry after.
 */
#include "core/release/manifest.hpp"

#include "core/base/json.hpp"
#include "core/units/failure_record.hpp"

namespace tolvex::release {

Result<Artifact, json::DecodeError> decode_json(const json::Value& value, json::Tag<Artifact>) {
    static const auto record = json::Record<Artifact>("Artifact")
                                   .required("url", &Artifact::url)
                                   .required("sha256", &Artifact::sha256)
                                   .required("size", &Artifact::size);
    return record.read(value);
}

Result<UpdateManifest, json::DecodeError> decode_json(const json::Value& value, json::Tag<UpdateManifest>) {
    // The record is built on the first call and reused. expires_at is the one field with a reader
    // of its own, since its text has to become a UtcTime.
    static const auto record = json::Record<UpdateManifest>("UpdateManifest")
                                   .required("schema_version", &UpdateManifest::schema_version)
                                   .required("latest_version", &UpdateManifest::latest_version)
                                   .required("expires_at", &UpdateManifest::expires_at, units::read_utc_time)
                                   .required("artifacts", &UpdateManifest::artifacts);
    return record.read(value);
}

Result<UpdateManifest, json::DecodeError> parse_manifest(std::string_view bytes) {
    auto value = json::parse(bytes, json::ParseOptions{json::Duplicates::Reject});
    if (!value) {
        // A syntax error becomes a DecodeError too, so callers handle one error type for bad JSON
        // and for wrong fields.
        return Err(json::DecodeError::from_parse_error(value.error()));
    }
    return json::read<UpdateManifest>(*value);
}

template <json::JsonType J>
J to_json(const Artifact& artifact) {
    J out = J::object();
    out["url"] = artifact.url;
    out["sha256"] = artifact.sha256;
    out["size"] = artifact.size;
    return out;
}

template <json::JsonType J>
J to_json(const UpdateManifest& manifest) {
    J out = J::object();
    out["schema_version"] = manifest.schema_version;
    out["latest_version"] = manifest.latest_version;
    out["expires_at"] = manifest.expires_at.to_rfc3339();
    J artifacts = J::object();
    // The map yields names in sorted order, "app-linux-x64" before "cli-linux-x64", whatever order
    // was served. The written text can therefore differ from the signed bytes and cannot stand in
    // for them when a signature is checked.
    for (const auto& [name, artifact] : manifest.artifacts) {
        artifacts[name] = to_json<J>(artifact);
    }
    out["artifacts"] = std::move(artifacts);
    return out;
}

// The template bodies are visible only in this source file, so each JSON type in use needs its
// instantiation here; another one would compile elsewhere but fail to link.
template json::Value to_json<json::Value>(const Artifact&);
template json::OrderedValue to_json<json::OrderedValue>(const Artifact&);
template json::Value to_json<json::Value>(const UpdateManifest&);
template json::OrderedValue to_json<json::OrderedValue>(const UpdateManifest&);

} // namespace tolvex::release
