// The kelmon program as the agent tests run it: the program's own main,
// after the system paths named in the environment. The program itself takes
// its paths from nowhere but the defaults, and a test must neither read the
// machine's /proc nor write the machine's /etc, nor count on a private mount
// namespace, which a chroot or a container refuses.
#include "Clock.h"
#include "SystemPaths.h"
#include "update/Updater.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Takes a clock setting as done without moving the machine's clock.
int ignoreClockSet(const struct timespec&)
{
    return 0;
}

// The step of an installation's end at which the program kills itself, as
// a power cut would stop it there.
Update::Updater::OutcomeStep g_dieAt = Update::Updater::OutcomeStep::Ended;

void dieAtStep(Update::Updater::OutcomeStep step)
{
    if (step == g_dieAt)
        std::raise(SIGKILL);
}

} // namespace

int kelmonMain(int argc, char** argv);

int main(int argc, char** argv)
{
    static const struct
    {
        const char* variable;
        SystemPaths::Path path;
    } seams[] = {
        {"KELMON_TEST_PROC", SystemPaths::Proc},
        {"KELMON_TEST_SYS_CLASS_NET", SystemPaths::SysClassNet},
        {"KELMON_TEST_TIMEZONE", SystemPaths::Timezone},
        {"KELMON_TEST_TIMESYNCD_CONF", SystemPaths::TimesyncdConf},
        {"KELMON_TEST_SCRATCH", SystemPaths::Scratch},
    };
    for (const auto& seam : seams)
        if (const char* value = std::getenv(seam.variable))
            SystemPaths::set(seam.path, value);
    // For the tests of what follows a setting of the clock.
    if (std::getenv("KELMON_TEST_IGNORE_CLOCK_SET") != nullptr)
        Clock::setSetter(ignoreClockSet);
    // For the tests of a stop at an exact step of an installation's end.
    if (const char* step = std::getenv("KELMON_TEST_DIE_AT_OUTCOME_STEP")) {
        using Step = Update::Updater::OutcomeStep;
        const Step steps[] = {Step::Ended, Step::Recorded, Step::Reporting, Step::Told};
        const char* const names[] = {"ended", "recorded", "reporting", "told"};
        for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
            if (std::strcmp(step, names[i]) == 0) {
                g_dieAt = steps[i];
                Update::Updater::outcomeHook = dieAtStep;
            }
        }
    }
    return kelmonMain(argc, argv);
}
