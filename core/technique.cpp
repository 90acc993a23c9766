/*
 * Maps techniques and focus sizes to stored text and back, and gives each size its scale factor.
 * Both parsers return nullopt for unknown text, leaving the fallback to the caller.
 */
#include "core/technique.h"

#include <cctype>

namespace vesk::gs {

std::string techniqueName(Technique technique) {
  return technique == Technique::Vanilla ? "Vanilla" : "MCMC";
}

std::string techniqueId(Technique technique) {
  return technique == Technique::Vanilla ? "vanilla" : "mcmc";
}

// Folds ASCII capitals only, whatever the locale, so "MCMC" and "mcmc" match alike. Several
// aliases lead to one technique, but techniqueId writes a single spelling.
std::optional<Technique> parseTechnique(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* alias : {"vanilla", "default", "adc", "msplat", "gsplat"})
    if (lower == alias) return Technique::Vanilla;
  for (const char* alias : {"mcmc", "revov-avodi", "metalgauss"})
    if (lower == alias) return Technique::MCMC;
  return std::nullopt;
}

std::string focusSizeName(FocusSize size) {
  switch (size) {
    case FocusSize::Tight: return "tight";
    case FocusSize::Wide: return "wide";
    default: return "medium";
  }
}

// Case matters here, unlike in parseTechnique: "Wide" gives nullopt.
std::optional<FocusSize> parseFocusSize(std::string_view text) {
  if (text == "tight") return FocusSize::Tight;
  if (text == "medium") return FocusSize::Medium;
  if (text == "wide") return FocusSize::Wide;
  return std::nullopt;
}

float focusSizeScale(FocusSize size) {
  switch (size) {
    case FocusSize::Tight: return 0.5f;
    case FocusSize::Wide: return 1.5f;
    default: return 1.0f;
  }
}

}  // namespace vesk::gs
