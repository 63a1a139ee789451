#include "core/projects/validator.hpp"

#include "core/settings/validation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvex::projects {

namespace {

units::UnitFailure failure(units::FailureKind kind, std::string message) {
    units::UnitFailure f(std::move(kind));
    f.user_message = std::move(message);
    return f;
}

// Why `subdomain` is not dot-joined DNS labels, or none: of a one-label
// value its label's fault; of a longer one the fault of the whole value (a
// character no label may have, an empty part) before a part's own.
std::optional<std::string> subdomain_label_error(std::string_view subdomain) {
    if (subdomain.find('.') == std::string_view::npos) {
        auto ok = validation::validate_dns_label(subdomain);
        return ok ? std::nullopt : std::optional<std::string>(ok.error().display());
    }
    const bool plain = std::all_of(subdomain.begin(), subdomain.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (!plain) {
        return std::string("must contain only lowercase letters, digits, hyphens, and dots");
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = subdomain.find('.', start);
        const auto label = subdomain.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty()) {
            return std::string("must not have an empty part (a dot at either end, or two in a row)");
        }
        auto ok = validation::validate_dns_label(label);
        if (!ok) {
            return fmt::format("has a part \"{}\" that {}", label, ok.error().display());
        }
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        start = dot + 1;
    }
}

const std::vector<Project>& snapshot_of(const std::shared_ptr<const units::RegisteredProjects>& projects) {
    static const std::vector<Project> none;
    const auto* snapshot = dynamic_cast<const ProjectsSnapshot*>(projects.get());
    return snapshot != nullptr ? snapshot->projects : none;
}

} // namespace

std::optional<units::UnitFailure> validate_set_subdomain(const std::vector<Project>& projects, const Uuid& id,
                                                         const std::optional<std::string>& requested) {
    std::string candidate;
    if (requested) {
        // An empty or malformed name would give a host the proxy cannot serve.
        if (auto why = subdomain_label_error(*requested)) {
            return failure(units::FailureKind::ConfigInvalid{"invalid subdomain"},
                           fmt::format("The subdomain \"{}\" can't be used \u2014 it {}.", *requested, *why));
        }
        candidate = *requested;
    } else {
        const auto self = std::find_if(projects.begin(), projects.end(), [&id](const Project& p) { return p.id == id; });
        if (self == projects.end()) {
            return std::nullopt;
        }
        candidate = self->subdomain;
    }
    for (const auto& p : projects) {
        if (p.id != id && p.effective_subdomain() == candidate) {
            return failure(units::FailureKind::SubdomainTaken{candidate, p.id},
                           fmt::format("The subdomain \"{}\" is already used by {}. Pick a different one.",
                                       candidate, p.name));
        }
    }
    return std::nullopt;
}

std::optional<units::UnitFailure> validate_set_address_mode(const std::vector<Project>& projects, const Uuid& id,
                                                            AddressMode mode, std::optional<std::uint16_t> port) {
    if (!is_localhost_mode(mode) || !port) {
        return std::nullopt;
    }
    if (*port < 1024) {
        return failure(units::FailureKind::ConfigInvalid{"localhost port out of range"},
                       fmt::format("Port {} can't be used \u2014 choose a port from 1024 to 65535.", *port));
    }
    for (const auto& p : projects) {
        if (p.id != id && is_localhost_mode(p.settings.address_mode) && p.settings.localhost_port == port) {
            return failure(units::FailureKind::port_in_use_by("localhost", *port, units::UnitId(p.id)),
                           fmt::format("Port {} is already the localhost port for {}. Pick a different one.",
                                       *port, p.name));
        }
    }
    return std::nullopt;
}

std::optional<units::UnitFailure> validate_localhost_port_change(AddressMode mode,
                                                                std::optional<std::uint16_t> requested,
                                                                std::optional<std::uint16_t> stored) {
    if (is_localhost_mode(mode) || requested == stored) {
        return std::nullopt;
    }
    return failure(units::FailureKind::ConfigInvalid{"localhost port needs a localhost address mode"},
                   "The localhost port is used only in the localhost address modes \u2014 set address-mode to "
                   "localhost (or localhost-tls) first.");
}

std::vector<units::UnitFailure> ProjectValidator::validate(const units::ConfigChange&,
                                                           const units::OwnedValidatorContext& context) const {
    using Ctx = units::OwnedValidatorContext;
    std::optional<units::UnitFailure> found;
    if (const auto* s = std::get_if<Ctx::Subdomain>(&context.value)) {
        found = validate_set_subdomain(snapshot_of(s->projects), s->unit.uuid(), s->subdomain);
    } else if (const auto* m = std::get_if<Ctx::AddressMode>(&context.value)) {
        found = validate_set_address_mode(snapshot_of(m->projects), m->unit.uuid(), m->mode, m->localhost_port);
    }
    if (!found) {
        return {};
    }
    return {std::move(*found)};
}

} // namespace tolvex::projects
