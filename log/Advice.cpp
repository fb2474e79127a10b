/*
 * Turns the point at which an update stopped, or a refusal to open the instrument, into one
 * translatable sentence of advice. RebootWaitOf reduces an engine state to the reboot being waited
 * for, and RebootAdvice words that wait. RecoveryAdvice starts from the update phase instead and
 * hands the phases after the transfer to RebootAdvice, so both routes give the same text there.
 * The functions keep no state and can be called in any order.
 */
#include "log/Advice.h"

#include "i18n/Translate.h"
#include "update/UpdateEngine.h"

namespace RunLog {

RebootWait RebootWaitOf(std::int32_t state)
{
    switch (state) {
    // Asking for the reboot and waiting for the return count as one wait, because the advice is
    // the same in both states.
    case CUpdateEngine::RebootRequested:
    case CUpdateEngine::AwaitUpdateMode:
        return RebootWait::UpdateImage;
    case CUpdateEngine::RestartRequested:
    case CUpdateEngine::AwaitRestart:
        return RebootWait::NewOS;
    default:
        return RebootWait::None;
    }
}

// What a reboot that did not complete leaves, and what to do next.
std::string RebootAdvice(RebootWait wait, const std::string& name, const std::string& imageVersion)
{
    if (wait == RebootWait::UpdateImage)
        return I18n::FormatText(
            N_("The %s did not come back from its reboot into its update image (it may still be in it); its OS is "
               "unchanged, nothing has been erased or written. Unplug it (or switch it off) and connect it again, "
               "then run update again."),
            name);
    // NewOS comes here, but so does None, so callers rule out None first. The version is passed
    // twice because the text names it twice.
    return I18n::FormatText(
        N_("The %s did not come back from its restart into the new OS %s; the image was sent and acknowledged, but "
           "its version could not be checked. Unplug it (or switch it off) and connect it again, then run list to "
           "see its version; if it is not %s, run update again."),
        name, imageVersion, imageVersion);
}

// Here the instrument did come back, so unlike RebootAdvice the text asks to keep it connected,
// not to cut its power.
std::string StillInUpdateImageAdvice(const std::string& name, const std::string& imageVersion)
{
    return I18n::FormatText(
        N_("The %s came back from its restart still in its update image; the new OS did not start. Keep it "
           "connected (or connect it again) and run update again to finish installing OS %s."),
        name, imageVersion);
}

// What an update that ended in `phase` without completing leaves, and what
// to do next; one line. `name` is the instrument's, `imageVersion` the
// image's ("v1.22").
std::string RecoveryAdvice(RunLog::UpdatePhase phase, const std::string& name, const std::string& imageVersion)
{
    switch (phase) {
    case RunLog::UpdatePhase::None:
    case RunLog::UpdatePhase::Prepare:
        return I18n::FormatText(N_("Nothing has been erased or written to the %s. Run update again to install OS %s."),
                                name, imageVersion);
    // The request may or may not have taken effect, hence "may be"; erasing comes later, so the
    // text can still say that nothing was lost.
    case RunLog::UpdatePhase::Reboot:
        return I18n::FormatText(
            N_("The %s may be in its update image (it was asked to reboot into it); nothing has been erased or "
               "written. Keep it connected (or connect it again) and run update again to install OS %s."),
            name, imageVersion);
    // From the erase on, the old OS can no longer be promised, and only a completed update ends
    // this condition.
    case RunLog::UpdatePhase::Erase:
    case RunLog::UpdatePhase::Transfer:
        return I18n::FormatText(
            N_("The %s is left in its update image without a complete OS and stays there until an update completes. "
               "Keep it connected (or connect it again) and run update again to finish installing OS %s."),
            name, imageVersion);
    case RunLog::UpdatePhase::Restart:
    case RunLog::UpdatePhase::Verify:
        return RebootAdvice(RebootWait::NewOS, name, imageVersion);
    }
    // Reached only by a value outside the cases above; the caller then gets an empty text.
    return {};
}

// What to do when the system refuses to open the instrument.
std::string PermissionAdvice(const std::string& name)
{
#ifdef _WIN32
    return I18n::FormatText(N_("The system does not let this user open the %s. Unplug it and plug it in again; if that "
                               "does not help, run the program as a user who may use USB devices."),
                            name);
#else
    // The rule names and paths are part of the translated text, so a change in packaging must be
    // made here and in the translations.
    return I18n::FormatText(
        N_("The system does not let this user open the %s. Install the udev rule 70-velmo.rules (the package puts it "
           "in /usr/lib/udev/rules.d), then unplug the instrument and plug it in again. The rule gives access to the "
           "user at this computer's seat only; for a remote session (ssh) install the group rule "
           "70-velmo-plugdev.rules from /usr/share/doc/velmo-update/examples and join its group (see "
           "velmo-update-cli(1), PERMISSIONS)."),
        name);
#endif
}

} // namespace RunLog
