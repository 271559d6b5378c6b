// The guards a contained run of a seat's view runs under, whatever runs
// (an attempt's command, a check, a read): the watch of the shown folders
// (view_guard.h) and the rule that ends a run and withholds what it gave
// (run_end.h). Each is written once; the callers only say what ran.
#pragma once

#include "contain/run_end.h"
#include "contain/view_guard.h"
