/*
 * The Windows start-up layer's parts, as the entry point calls them.
 */
#ifndef WINDOWS_RUNTIME_H
#define WINDOWS_RUNTIME_H

void set_up_interrupt();
void set_up_stdout();
/* Delivers what stdout holds; false when any of its text was not delivered. */
bool flush_stdout();

#endif
