/*
 * Binds the rendition and separate-audio options to a run's settings, checking the rendition texts
 * while the command line is parsed, so that a malformed one is refused there as an option error.
 */
#include "cli/media_options.h"

#include "hls/variant.h"

namespace hlsfetch {

namespace {

// The parsed choice is dropped and only the verdict returned; the setting keeps the text as given.
Error checkRenditionOption(std::string_view text) {
  auto choice = ParseRenditionChoice(text);
  return choice ? Error() : choice.error();
}

}  // namespace

void RegisterMediaOptions(FlagSet& flags, Settings& settings) {
  flags.String(&settings.audio, "audio", "",
               "Take audio rendition `LANG|NAME|N|all` of the variant's group into the output "
               "(default: the group's default one)",
               checkRenditionOption);
  flags.String(&settings.subs, "subs", "",
               "Take WebVTT subtitle rendition `LANG|NAME|N|all` of the variant: tracks of a .mkv "
               "output, else <output stem>.<lang>.vtt files beside it",
               checkRenditionOption);
  flags.Bool(&settings.separate, "separate", false,
             "Write a separate audio rendition to a file of its own (<output stem>.audio<ext>) "
             "instead of joining it into the output");
}

}  // namespace hlsfetch
