// A C++ program using eQX through eqx.hpp: the same steps as hello.c, with
// RAII, typed access and range-for.
//   c++ -std=c++17 hello.cpp $(pkg-config --cflags --libs eqx) -o hello++
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include <eQX/eqx.hpp>

static int listPeople(eqx::Database &db) {
  eqx::Table people = db.table("people");
  int n = 0;
  for (std::uint64_t rec : db.records(people)) {
    std::cout << "  " << db.get<std::uint64_t>(rec, people, 0) << ' '
              << db.get<std::string_view>(rec, people, 1) << '\n';
    n++;
  }
  return n;
}

int main(int argc, char **argv) {
  const std::string path = argc > 1 ? argv[1] : "people++.db";
  eqx::Database::quietLog();  // only stored error codes, on standard error
  std::remove(path.c_str());
  try {
    int stored;
    {
      eqx::Database db = eqx::Database::open(path);
      eqx::Table people = db.createTable("people", {{"id", EQX_TU64}, {"name", EQX_TSTR}});
      const char *names[] = {"Ada", "Grace", "Edsger"};
      for (std::uint64_t i = 0; i < 3; i++) {
        std::uint64_t rec = db.insert(people);
        db.set(rec, people, 0, i + 1);
        db.set(rec, people, 1, names[i]);
      }
      std::cout << "stored in " << path << ":\n";
      stored = listPeople(db);
    }  // closed here
    eqx::Database db = eqx::Database::open(path, eqx::Database::Mode::ReadOnly);
    std::cout << "reopened (eQX " << eqx_version() << "):\n";
    return listPeople(db) == stored && stored == 3 && db.verify() == 0 ? 0 : 1;
  } catch (const eqx::Error &e) {
    std::cerr << e.what() << " (code " << unsigned(e.code()) << ")\n";
    return 1;
  }
}
