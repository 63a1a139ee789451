/*
 * Ties each reason a project can't take the sidecar to two fixed strings: a wire name for programs
 * and a sentence for people. The wire-name table serves lookups in both directions and also feeds
 * the JSON decoder, so changing a name there changes what is written and what is accepted
 * together. The sentences are only looked up by reason and can be reworded without touching the
 * JSON form.
 */
#include "core/sidecar/injectability.hpp"

#include "core/base/enum_names.hpp"
#include "core/base/json.hpp"

namespace tolvex::sidecar::injectability {

namespace {

using R = SidecarUnavailableReason;

constexpr auto kNames = enum_names<R>({
    {R::NotCloudflareWorker, "not_cloudflare_worker"},
    {R::HttpsUpstream, "https_upstream"},
    {R::CustomDevCommand, "custom_dev_command"},
    {R::ExplicitEntryPinned, "explicit_entry_pinned"},
    {R::ServiceWorkerEntry, "service_worker_entry"},
    {R::ConfigUnreadable, "config_unreadable"},
});

// A reason added to the enum needs a row here and in kNames.
constexpr auto kMessages = enum_names<R>({
    {R::NotCloudflareWorker, "This isn't a Cloudflare Worker project."},
    {R::HttpsUpstream, "This project's dev server runs over HTTPS, which the sidecar can't reach."},
    {R::CustomDevCommand, "This project's custom dev command can't host the sidecar."},
    {R::ExplicitEntryPinned, "The dev script pins its own entry point, leaving no room for the sidecar."},
    {R::ServiceWorkerEntry,
     "Service-worker Workers aren't supported \xE2\x80\x94 there's no module entry to wrap."},
    {R::ConfigUnreadable, "The wrangler config or entry point couldn't be read."},
});

} // namespace

std::string_view reason_name(R reason) noexcept { return kNames.name_of(reason); }

std::string_view reason_message(R reason) noexcept { return kMessages.name_of(reason); }

std::optional<R> reason_from_name(std::string_view name) noexcept { return kNames.from_name(name); }

Result<R, json::DecodeError> decode_json(const json::Value& value, json::Tag<R>) {
    // Built on the first call and reused after.
    static const auto table = [] {
        json::ExternalEnum<R> t;
        for (const auto& [reason, name] : kNames) {
            t.unit(name, reason);
        }
        return t;
    }();
    return table.read(value);
}

} // namespace tolvex::sidecar::injectability
