// dm-sim's terminal: commands in, everything dm-sim has to say out.
//
// On a terminal (standard input and output both) commands are typed on a line editor (GNU
// readline: editing, history with the arrow keys and Ctrl-R, kept in a file when one is named),
// and whatever is printed while a command is being typed appears above the prompt, which is then
// drawn again with what had been typed so far: the driver's replies and the demo's broker lines
// never break into the line being typed. Anything else on standard input (a fifo, a pipe, a file)
// is read line by line as it is, with no prompt and no terminal codes in the output.
#pragma once

#include <functional>
#include <string>

namespace dmsim {

struct ConsoleOptions {
  std::string prompt = "dm-sim> ";
  std::string historyFile;  // empty: history for this run only
  // Called on the console's own thread for every line read, in order.
  std::function<void(const std::string&)> onLine;
  // Called when the input ends on a terminal (Ctrl-D on an empty line). The end of other input
  // is not an end: dm-sim keeps serving until it is stopped.
  std::function<void()> onEnd;
};

// Starts reading commands. Printing works before, during and after.
void StartConsole(ConsoleOptions options);

// Prints `text` (one line or several, without the last line's newline). Safe from any thread;
// the lines of one call stay together.
void Print(const std::string& text);

// Stops the line editor and gives the terminal back as it was; later prints go straight out.
void StopConsole();

// Prints every line written to `path` as it comes, above the prompt like dm-sim's own lines: a
// fifo (open for good, whoever writes to it and however often they come and go) or a file read to
// its end. False with `why` when it cannot be opened.
bool RelayLines(const std::string& path, std::string& why);

}  // namespace dmsim
