// One line per figure that has a goal, the same in every benchmark:
//
//   goal | <figure> | <measured> | <goal> | met
//
// (or "not met", or "no verdict: negative figure" when the measured text
// opens with a negative number that would have met the goal: a cost read
// below zero is the noise of two figures taken apart, not a cost, and
// meets nothing), after the benchmark's own detailed lines. A reader finds
// the verdict without working it out, and tools/bench-figures.sh collects
// these lines of every benchmark into DEVELOPING.md's figures table, so the
// table is always some run's own output. Fields hold no '|'.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace zimo::test {

// pszMeasuredFormat: printf format of the measured value (and what it is
// read from, briefly).
inline void PrintGoal(const char* pszFigure, const char* pszGoal, bool bMet, const char* pszMeasuredFormat, ...) {
  char szMeasured[256];
  va_list args;
  va_start(args, pszMeasuredFormat);
  std::vsnprintf(szMeasured, sizeof(szMeasured), pszMeasuredFormat, args);
  va_end(args);
  const bool bNegative = szMeasured[0] == '-' && szMeasured[1] >= '0' && szMeasured[1] <= '9';
  std::printf("goal | %s | %s | %s | %s\n", pszFigure, szMeasured, pszGoal,
              !bMet ? "not met" : bNegative ? "no verdict: negative figure" : "met");
  std::fflush(stdout);
}

// A figure the table carries without a goal of its own (a reference the
// goals are read against).
inline void PrintFigure(const char* pszFigure, const char* pszMeasuredFormat, ...) {
  char szMeasured[256];
  va_list args;
  va_start(args, pszMeasuredFormat);
  std::vsnprintf(szMeasured, sizeof(szMeasured), pszMeasuredFormat, args);
  va_end(args);
  std::printf("figure | %s | %s | - | -\n", pszFigure, szMeasured);
  std::fflush(stdout);
}

}  // namespace zimo::test
