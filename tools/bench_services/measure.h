#pragma once
// How the services bench measures: the machine's load, CPU times (this process, a thread, the
// PostgreSQL servers), closed-loop clients, and rows of servers measured in turns.

#include <map>
#include <string>
#include <vector>

namespace halvorn::services::bench {

// The machine's load average now: every figure is printed with it (the machine is shared).
std::string load();
double process_cpu_seconds();
double thread_cpu_seconds();

// The PostgreSQL servers whose CPU the database rows add (set from the command line).
extern std::vector<int> g_postmasters;

struct Measured {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  double server_cpu_ms = 0;    // per request of 1000 digests, this process's server side
  double database_cpu_ms = 0;  // per request, the PostgreSQL servers'
  int errors = 0;
};

// Every row's figures by number of clients, kept for the ratios at the end.
extern std::map<std::string, std::map<int, Measured>> g_rows;

// One line of the table: a server, the requests its clients send, and at how many clients.
struct Row {
  std::string label;
  int port;
  const std::vector<std::string>* bodies;
  std::vector<int> clients{1, 8, 64};
};

// Measures and prints the rows, taking turns; the figures go to g_rows.
void measure_rows(const std::vector<Row>& rows, double seconds);

// Requests a second of row a over row b.
double ratio(const std::string& a, const std::string& b, int clients = 64);

}  // namespace halvorn::services::bench
