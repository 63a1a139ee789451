#include "core/units/registry/command.hpp"

#include <utility>

namespace tolvex::units {

template <class C>
RegistryCommand::RegistryCommand(C c) : value(std::move(c)) {}

RegistryCommand::RegistryCommand(RegistryCommand&& other) noexcept = default;
RegistryCommand& RegistryCommand::operator=(RegistryCommand&& other) noexcept = default;
RegistryCommand::~RegistryCommand() = default;

// One line per alternative of RegistryCommand::Variant; a command missing here
// fails to link wherever it is sent.
template RegistryCommand::RegistryCommand(cmd::RegisterController);
template RegistryCommand::RegistryCommand(cmd::RegisterUnit);
template RegistryCommand::RegistryCommand(cmd::RegisterOrUpdateUnit);
template RegistryCommand::RegistryCommand(cmd::UnregisterUnit);
template RegistryCommand::RegistryCommand(cmd::DeleteUnit);
template RegistryCommand::RegistryCommand(cmd::Start);
template RegistryCommand::RegistryCommand(cmd::Stop);
template RegistryCommand::RegistryCommand(cmd::Restart);
template RegistryCommand::RegistryCommand(cmd::Retry);
template RegistryCommand::RegistryCommand(cmd::DriveToRunning);
template RegistryCommand::RegistryCommand(cmd::AddClaim);
template RegistryCommand::RegistryCommand(cmd::WithdrawClaim);
template RegistryCommand::RegistryCommand(cmd::ClaimsFor);
template RegistryCommand::RegistryCommand(cmd::ConsequentialStopClaims);
template RegistryCommand::RegistryCommand(cmd::FailureChain);
template RegistryCommand::RegistryCommand(cmd::AffectedUnits);
template RegistryCommand::RegistryCommand(cmd::DryRunStart);
template RegistryCommand::RegistryCommand(cmd::ReportFailure);
template RegistryCommand::RegistryCommand(cmd::DismissFailure);
template RegistryCommand::RegistryCommand(cmd::ReportStarted);
template RegistryCommand::RegistryCommand(cmd::ReportStarting);
template RegistryCommand::RegistryCommand(cmd::ReportStopped);
template RegistryCommand::RegistryCommand(cmd::StopRequested);
template RegistryCommand::RegistryCommand(cmd::CurrentRun);
template RegistryCommand::RegistryCommand(cmd::RestartStartEnded);
template RegistryCommand::RegistryCommand(cmd::ReportPending);
template RegistryCommand::RegistryCommand(cmd::BeginRun);
template RegistryCommand::RegistryCommand(cmd::PendingStartStopped);
template RegistryCommand::RegistryCommand(cmd::ClearFailure);
template RegistryCommand::RegistryCommand(cmd::AcknowledgeFailure);
template RegistryCommand::RegistryCommand(cmd::ClearFailureIfTriggeredBy);
template RegistryCommand::RegistryCommand(cmd::DismissFailureIfTriggeredBy);
template RegistryCommand::RegistryCommand(cmd::SnapshotUnits);
template RegistryCommand::RegistryCommand(cmd::Closing);
template RegistryCommand::RegistryCommand(cmd::PendingStarts);
template RegistryCommand::RegistryCommand(cmd::SetHealth);
template RegistryCommand::RegistryCommand(cmd::PushSignal);
template RegistryCommand::RegistryCommand(cmd::RemoveSignal);
template RegistryCommand::RegistryCommand(cmd::RemoveSignalMatching);
template RegistryCommand::RegistryCommand(cmd::ReportReloading);
template RegistryCommand::RegistryCommand(cmd::ReportReloadCompleted);
template RegistryCommand::RegistryCommand(cmd::KindsOf);
template RegistryCommand::RegistryCommand(cmd::SetLogSink);
template RegistryCommand::RegistryCommand(cmd::SetUnitLogLifecycleHook);
template RegistryCommand::RegistryCommand(cmd::SetCascadeSink);
template RegistryCommand::RegistryCommand(cmd::AddDependency);
template RegistryCommand::RegistryCommand(cmd::RemoveDependency);
template RegistryCommand::RegistryCommand(cmd::SetParent);
template RegistryCommand::RegistryCommand(cmd::ClearParent);
template RegistryCommand::RegistryCommand(cmd::GraphQuery);
template RegistryCommand::RegistryCommand(cmd::ParentOf);
template RegistryCommand::RegistryCommand(cmd::LifecycleFinished);
template RegistryCommand::RegistryCommand(cmd::Tick);
template RegistryCommand::RegistryCommand(cmd::ScheduledRetryFire);
template RegistryCommand::RegistryCommand(cmd::ApplyChange);
template RegistryCommand::RegistryCommand(cmd::ValidateChange);
template RegistryCommand::RegistryCommand(cmd::DryRunChange);
template RegistryCommand::RegistryCommand(cmd::ApplyChangeFinished);
template RegistryCommand::RegistryCommand(cmd::RecordStackOrigin);
template RegistryCommand::RegistryCommand(cmd::StackOrigins);
template RegistryCommand::RegistryCommand(cmd::SetDerivedAnchor);
template RegistryCommand::RegistryCommand(cmd::RecordDerivedRename);
template RegistryCommand::RegistryCommand(cmd::DerivedNameOverrides);
template RegistryCommand::RegistryCommand(cmd::AddDerivedWiring);
template RegistryCommand::RegistryCommand(cmd::ReconcileDerivedStackTopology);
template RegistryCommand::RegistryCommand(cmd::FlushPersistence);
template RegistryCommand::RegistryCommand(cmd::RequestSnapshot);
template RegistryCommand::RegistryCommand(cmd::PurgeUnitFailures);
template RegistryCommand::RegistryCommand(cmd::Shutdown);

} // namespace tolvex::units
