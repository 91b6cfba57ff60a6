#pragma once

// Prints up to 10 frames of the current call stack on standard output, innermost first.
void display_backtrace();
