// Rust extracts on shapes real crates hold, judged by rustc: each edit either builds as it is,
// builds once its placeholder type is written as the real one, or is not offered at all.
#include "core/lang/language.h"
#include "core/refactor/extract.h"
#include "core/refactor/workspace_declarations.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/core/refactor/extract_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::parse_annotated;
using testing::with_edits_applied;

// The helper's name takes the first six characters of this id, which is why the expected texts
// below say `extracted_from_cluster_5eed00`. A new id with another beginning would break each of
// those texts, while a change to its last ten characters wouldn't show in them.
constexpr std::string_view kSoundnessClusterId = "5eed00aa11bb22cc";
// Searched for as whole text in the edited file, where the right-hand side is then swapped for the
// real type. Signatures name the alias and not the type, as in `(v: &KovrixTodo)`, so one
// replacement of this line settles every use of it at once.
constexpr std::string_view kPlaceholderAlias = "type KovrixTodo = ();";

// Says how far a case has to get. Withheld ends it before any edited text is looked at. The other
// two send the text on to the compiler and differ in the name `KovrixTodo`: Builds forbids it
// anywhere in the text, BuildsFilled demands the line that declares it.
enum class Outcome : std::uint8_t {
  // Equal text doesn't mean equal code. In the first row both tests say `f(2) > 1`, but each has
  // its own local `f`: one yields 4 and the other 6. A helper outside the two functions could see
  // neither, so there is nothing right to offer. Local macros, local closures and imports made
  // inside a function are refused in the same way.
  Withheld,    // no extract is offered
  // The call may need more than the arguments. In the row that collects a `Vec<T>` from `0..n`,
  // the helper takes just `n: usize`, so `T` appears in no parameter and can't be inferred. The
  // call has to name it, as `extracted_from_cluster_5eed00::<T>(n);`, or the edit wouldn't build.
  Builds,      // the edit builds and carries no placeholder
  // One alias stands for the unknown type in the whole edit, so a single `fill` must suit every
  // copy. Where two functions push `1u8` and `2u8`, `Vec<u8>` serves both. Where one pushes `1u8`
  // and the other `"a"`, no one type would do, and that row expects Withheld.
  BuildsFilled // the edit carries the placeholder and builds once it is `fill`
};

// One source file and the answer expected for it. The last two fields matter only when an edit is
// offered: Withheld rows leave both empty, Builds rows may give `holds`, and BuildsFilled rows
// give `fill` as well, since without it the alias would be rewritten to an empty type.
struct SoundnessCase {
  // Stated as the fact under test. It is shown with a failure both while the edits are planned and
  // again in the build pass, where nothing else would tell which row a source came from.
  std::string_view name;
  // A complete file that has to compile as a crate of its own, so it declares or imports whatever
  // it names. The code between ⟦ and ⟧ is one copy. The marks are gone from the parsed text, which
  // goes to the compiler, and live on as byte ranges that make up the cluster.
  std::string_view annotated;
  // Depends on what the copy does with a value as much as on its type. In the row that pushes to
  // `out`, a seed of 5 leaves `[0, 5, 6]` in the first function, which then reads the length 3.
  // The helper must therefore work on the caller's vector through `&mut out`, even though its
  // element type is left to the placeholder.
  Outcome outcome;
  // An empty text is found at position 0 of every string, so a row that leaves this out passes the
  // search whatever the edit looks like. Its proof is then the placeholder check and the build.
  std::string_view holds = {}; // a text the edited file must hold
  // Must be spelled so that it resolves where the alias stands. `std::ops::Range<usize>` is
  // written with its full path because that fixture imports nothing, while `Tokens` and `*mut
  // Cell` name structs the fixture declares.
  std::string_view fill = {};  // the real type behind the placeholder
};

// Many rows have a neighbour that differs in one fact, and the pair shows which fact decides. A
// local whose drop prints is withheld when code follows the copy: it would be dropped as the
// helper returns, before `after one` is printed and not after it. When the copy ends its block
// nothing lies between the two moments, so the same local is offered. A change to one row of such
// a pair should be weighed against the other.
const SoundnessCase kSoundnessCases[] = {
    // Items local to the function.
    {"each test calls its own local fn of the same name",
     R"(#[cfg(test)]
mod tests {
    #[test]
    fn doubles() {
        fn f(x: u32) -> u32 {
            x * 2
        }
        ⟦assert!(f(2) > 1);
        assert!(f(3) > 2);⟧
    }

    #[test]
    fn triples() {
        fn f(x: u32) -> u32 {
            x * 3
        }
        ⟦assert!(f(2) > 1);
        assert!(f(3) > 2);⟧
    }
}
)",
     Outcome::Withheld},
    {"the copies call a function value among a macro's arguments",
     R"(pub fn one(f: fn(u32) -> u32, x: u32) {
    ⟦println!("{}", x);
    assert_eq!(f(x), x + 1);⟧
}

pub fn two(f: fn(u32) -> u32, x: u32) {
    ⟦println!("{}", x);
    assert_eq!(f(x), x + 1);⟧
}
)",
     Outcome::Builds, "(x, f);"},
    {"a `&mut` bound from a borrow, changed by a method of the crate",
     R"(pub struct Tokens {
    pub at: usize,
}

impl Tokens {
    pub fn bump(&mut self) -> usize {
        self.at += 1;
        self.at
    }
}

pub fn one(input: &Tokens) -> usize {
    let fork = &mut Tokens { at: input.at };
    ⟦fork.bump();
    fork.bump();⟧
    fork.at
}

pub fn two(input: &Tokens) -> usize {
    let fork = &mut Tokens { at: input.at };
    ⟦fork.bump();
    fork.bump();⟧
    fork.at * 2
}
)",
     Outcome::BuildsFilled, "(fork: &mut KovrixTodo)", "Tokens"},
    {"each test invokes its own local macro",
     R"(pub fn one() {
    macro_rules! t {
        ($e:expr) => {
            $e + 1
        };
    }
    ⟦println!("{}", t!(1));
    println!("{}", t!(2));⟧
}

pub fn two() {
    macro_rules! t {
        ($e:expr) => {
            $e + 2
        };
    }
    ⟦println!("{}", t!(1));
    println!("{}", t!(2));⟧
}
)",
     Outcome::Withheld},
    {"the copies call a closure of their function",
     R"(pub fn one(base: u32) {
    let add = |x: u32| x + base;
    ⟦println!("{}", add(1));
    println!("{}", add(2));⟧
}

pub fn two(base: u32) {
    let add = |x: u32| x * base;
    ⟦println!("{}", add(1));
    println!("{}", add(2));⟧
}
)",
     Outcome::Withheld},
    {"the copies name a type their function imports",
     R"(pub fn one() {
    use std::collections::BTreeMap;
    ⟦let m: BTreeMap<u8, u8> = BTreeMap::new();
    println!("{}", m.len());⟧
}

pub fn two() {
    use std::collections::BTreeMap;
    ⟦let m: BTreeMap<u8, u8> = BTreeMap::new();
    println!("{}", m.len());⟧
}
)",
     Outcome::Withheld},
    {"a macro the copy defines is used after it",
     R"(pub fn one() {
    ⟦macro_rules! sq {
        ($e:expr) => {
            $e * $e
        };
    }
    println!("{}", sq!(2));⟧
    println!("{}", sq!(3));
}

pub fn two() {
    ⟦macro_rules! sq {
        ($e:expr) => {
            $e * $e
        };
    }
    println!("{}", sq!(2));⟧
}
)",
     Outcome::Withheld},
    {"the copies name a generic parameter of their function, which the helper repeats",
     R"(pub fn one<T: Default + std::fmt::Debug>(n: usize) {
    ⟦let v: Vec<T> = (0..n).map(|_| T::default()).collect();
    println!("{:?}", v);⟧
}

pub fn two<T: Default + std::fmt::Debug>(n: usize) {
    ⟦let v: Vec<T> = (0..n).map(|_| T::default()).collect();
    println!("{:?}", v);⟧
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00::<T>(n);"},
    {"a value of unreadable type inside a generic function may be of a generic type",
     R"(pub fn one<T: Clone + std::fmt::Debug>(items: &[T]) {
    let first = items[0].clone();
    ⟦println!("{:?}", first);
    println!("{:?}", first);⟧
}

pub fn two<T: Clone + std::fmt::Debug>(items: &[T]) {
    let first = items[0].clone();
    ⟦println!("{:?}", first);
    println!("{:?}", first);⟧
}
)",
     Outcome::Withheld},
    {"a local fn the copies do not use does not stop the extract",
     R"(pub fn one(n: u32) {
    fn unused() {}
    unused();
    ⟦println!("{}", n + 1);
    println!("{}", n + 2);⟧
}

pub fn two(n: u32) {
    ⟦println!("{}", n + 1);
    println!("{}", n + 2);⟧
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(n);"},

    // Passing: a method proven to borrow, a move that ends no drop early, borrows the caller
    // holds across the call.
    {"a method no list or declaration names, on a value not read again, moves the value",
     R"(use std::path::PathBuf;

pub fn one(p: PathBuf, n: u32) {
    println!("{}", n);
    ⟦let os = p.into_os_string();
    println!("{:?} {}", os, n);⟧
}

pub fn two(p: PathBuf, n: u32) {
    ⟦let os = p.into_os_string();
    println!("{:?} {}", os, n);⟧
    println!("{}", n + 1);
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(p, n);"},
    {"a method no list names on a reader, whose drop closes a file, withholds",
     R"(use std::fs::File;
use std::io::{BufRead, BufReader};

pub fn one(reader: BufReader<File>) -> usize {
    let mut seen = 0;
    ⟦for line in reader.lines() {
        println!("{:?}", line);
    }⟧
    seen += 1;
    seen
}

pub fn two(reader: BufReader<File>) -> usize {
    let mut seen = 1;
    ⟦for line in reader.lines() {
        println!("{:?}", line);
    }⟧
    seen += 2;
    seen
}
)",
     Outcome::Withheld},
    {"a method the file declares taking &self lends the value",
     R"(pub struct Gauge {
    pub level: u32,
}

impl Gauge {
    pub fn show(&self) -> String {
        format!("{}", self.level)
    }
}

pub fn one(g: Gauge) -> u32 {
    ⟦let text = g.show();
    println!("{}", text);⟧
    g.level
}

pub fn two(g: Gauge) -> u32 {
    ⟦let text = g.show();
    println!("{}", text);⟧
    g.level + 1
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(&g);"},
    {"a copied value on a method no list names is passed as a copy",
     R"(pub fn one(n: u32) -> u32 {
    ⟦let r = n.rotate_left(3);
    println!("{}", r);⟧
    n
}

pub fn two(n: u32) -> u32 {
    ⟦let r = n.rotate_left(3);
    println!("{}", r);⟧
    n + 1
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(n);"},
    {"a borrow of a field held across copies that change other fields withholds",
     R"(pub struct P {
    pub buf: Vec<u8>,
    pub count: usize,
    pub total: u64,
}

pub fn one(p: &mut P, n: usize) {
    let out = &mut p.buf[..n];
    ⟦p.count += 1;
    p.total += 2;⟧
    out[0] = 1;
}

pub fn two(p: &mut P, n: usize) {
    let out = &mut p.buf[..n];
    ⟦p.count += 1;
    p.total += 2;⟧
    out[0] = 2;
}
)",
     Outcome::Withheld},
    {"a &mut only read by the copies, with a shared borrow held across them, is lent shared",
     R"(pub fn one(v: &mut Vec<u32>) -> u32 {
    v.push(1);
    let head = &v[0];
    ⟦let n = v.len();
    println!("{} {}", n, v[n - 1]);⟧
    *head
}

pub fn two(v: &mut Vec<u32>) -> u32 {
    v.push(2);
    let head = &v[0];
    ⟦let n = v.len();
    println!("{} {}", n, v[n - 1]);⟧
    *head + 1
}
)",
     Outcome::Builds, "(v: &Vec<u32>)"},

    // Mutation.
    {"a value pushed to through a mut binding of unknown type is lent mutably",
     R"(pub fn one(seed: u8) -> usize {
    let mut out = Vec::new();
    out.push(0u8);
    ⟦out.push(seed);
    out.push(seed + 1);⟧
    out.len()
}

pub fn two(seed: u8) -> usize {
    let mut out = Vec::new();
    ⟦out.push(seed);
    out.push(seed + 1);⟧
    out.len() + 1
}
)",
     Outcome::BuildsFilled, "extracted_from_cluster_5eed00(&mut out, seed);", "Vec<u8>"},
    {"an iterator advanced through a mut binding of unknown type is lent mutably",
     R"(pub fn one(v: &[u8]) {
    let mut it = 0..v.len();
    for _ in 0..2 {
        ⟦let a = it.next();
        println!("{:?}", a);⟧
    }
}

pub fn two(v: &[u8]) {
    let mut it = 0..v.len();
    println!("{:?}", it.next());
    ⟦let a = it.next();
    println!("{:?}", a);⟧
}
)",
     Outcome::BuildsFilled, "(&mut it);", "std::ops::Range<usize>"},
    {"a String written by write! is lent mutably",
     R"(use std::fmt::Write;

pub fn one(n: u32) -> String {
    let mut s = String::new();
    ⟦write!(s, "{}", n).unwrap();
    s.push('!');⟧
    s
}

pub fn two(n: u32) -> String {
    let mut s = String::new();
    ⟦write!(s, "{}", n).unwrap();
    s.push('!');⟧
    s + "?"
}
)",
     Outcome::Builds, "(s: &mut String, n: u32)"},
    {"a value of unknown type read again in a loop around the copy is not moved",
     R"(pub fn one(names: &[u8]) {
    let label = names.to_vec();
    for i in 0..3 {
        ⟦println!("{:?}", label);
        println!("{}", i);⟧
    }
}

pub fn two(names: &[u8]) {
    let label = names.to_vec();
    for i in 0..3 {
        ⟦println!("{:?}", label);
        println!("{}", i);⟧
    }
}
)",
     Outcome::Withheld},
    {"a value of unknown type read again in a format string after the copy is lent, not moved",
     R"(pub fn one(v: &[u8]) {
    let label = v.to_vec();
    ⟦println!("{:?}", label);
    println!("{}", v.len());⟧
    println!("{label:?}");
}

pub fn two(v: &[u8]) {
    let label = v.to_vec();
    ⟦println!("{:?}", label);
    println!("{}", v.len());⟧
}
)",
     Outcome::BuildsFilled, "", "Vec<u8>"},
    {"a mut slice read through a method is lent mutably, not copied",
     R"(use std::io::Read;

pub fn one(data: &[u8]) -> usize {
    let mut rest: &[u8] = data;
    let mut buf = [0u8; 2];
    ⟦let got = rest.read(&mut buf).unwrap_or(0);
    println!("{}", got);⟧
    rest.len()
}

pub fn two(data: &[u8]) -> usize {
    let mut rest: &[u8] = data;
    let mut buf = [0u8; 2];
    ⟦let got = rest.read(&mut buf).unwrap_or(0);
    println!("{}", got);⟧
    rest.len() + 1
}
)",
     Outcome::BuildsFilled, "", "[u8; 2]"},
    {"a borrow into self held across a call of a &mut self helper",
     R"(pub struct Pool {
    items: Vec<u32>,
    count: u32,
}

impl Pool {
    pub fn bump(&mut self) {
        let first = &mut self.items[0];
        ⟦*first += 1;
        self.count += 1;⟧
    }

    pub fn bump_twice(&mut self) {
        let first = &mut self.items[0];
        ⟦*first += 1;
        self.count += 1;⟧
    }
}
)",
     Outcome::Withheld},
    {"owned values read off self go to a &mut self helper beside it",
     R"(pub struct Span {
    start: usize,
    text: String,
}

pub struct Doc {
    label: String,
    span: Span,
    log: Vec<String>,
}

impl Doc {
    fn span(&self) -> Span {
        Span { start: self.span.start, text: self.span.text.clone() }
    }

    pub fn a(&mut self) -> usize {
        let name = self.label.to_string();
        let part: Span = self.span();
        ⟦self.log.push(format!("{} {}", name, part.start));
        self.log.push(part.text.clone());⟧
        name.len() + part.start
    }

    pub fn b(&mut self) -> usize {
        let name = self.label.to_string();
        let part: Span = self.span();
        ⟦self.log.push(format!("{} {}", name, part.start));
        self.log.push(part.text.clone());⟧
        name.len() + part.start
    }
}
)",
     Outcome::Builds, "self.extracted_from_cluster_5eed00(&name, &part);"},
    {"a borrowed view of self beside a &mut self helper",
     R"(pub struct Doc {
    label: String,
    log: Vec<String>,
}

impl Doc {
    pub fn a(&mut self) -> usize {
        let name: &str = self.label.as_str();
        ⟦self.log.push(format!("{} {}", name, 1));
        self.log.push(name.to_string());⟧
        name.len()
    }

    pub fn b(&mut self) -> usize {
        let name: &str = self.label.as_str();
        ⟦self.log.push(format!("{} {}", name, 1));
        self.log.push(name.to_string());⟧
        name.len()
    }
}
)",
     Outcome::Withheld},

    // Context.
    {"copies inside unsafe blocks get an unsafe helper",
     R"(pub fn one(v: &[u8]) {
    unsafe {
        ⟦let p = v.as_ptr();
        println!("{}", *p.add(1));⟧
    }
}

pub fn two(v: &[u8]) {
    unsafe {
        ⟦let p = v.as_ptr();
        println!("{}", *p.add(1));⟧
    }
}
)",
     Outcome::Builds, "unsafe fn extracted_from_cluster_5eed00(v: &[u8])"},
    {"copies in unsafe fns get an unsafe helper",
     R"(pub unsafe fn one(p: *const u8) -> u8 {
    ⟦let a = *p;
    println!("{}", a);⟧
    *p
}

pub unsafe fn two(p: *const u8) -> u8 {
    ⟦let a = *p;
    println!("{}", a);⟧
    *p + 1
}
)",
     Outcome::Builds, "unsafe fn extracted_from_cluster_5eed00(p: *const u8)"},
    {"copies in const fns get a const helper",
     R"(pub const fn low(bits: u32) -> u32 {
    ⟦if bits > 31 { 0 } else { 1 << bits }⟧
}

pub const fn high(bits: u32) -> u32 {
    ⟦if bits > 31 { 0 } else { 1 << bits }⟧
}

pub const LOW: u32 = low(3);
)",
     Outcome::Builds, "const fn extracted_from_cluster_5eed00(bits: u32) -> u32"},

    // Types.
    {"a boolean let is a bool",
     R"(pub fn one(at: usize, n: usize) {
    let is_last = at > 0 && at + 1 == n;
    ⟦println!("{}", is_last);
    println!("{}", !is_last);⟧
}

pub fn two(at: usize, n: usize) {
    let is_last = at > 0 && at + 1 == n;
    ⟦println!("{}", is_last);
    println!("{}", !is_last);⟧
}
)",
     Outcome::Builds, "(is_last: bool)"},
    {"literals with suffixes, casts and fields of the file's structs are read",
     R"(pub struct Grid {
    width: usize,
}

impl Grid {
    pub fn one(&self, x: i32) {
        let w = self.width;
        let k = x as u64;
        let z = 7u8;
        let s = "row";
        ⟦println!("{} {} {} {}", w + 1, k, z, s);
        println!("{}", w * 2);⟧
        println!("{}", w);
    }

    pub fn two(&self, x: i32) {
        let w = self.width;
        let k = x as u64;
        let z = 7u8;
        let s = "row";
        ⟦println!("{} {} {} {}", w + 1, k, z, s);
        println!("{}", w * 2);⟧
        println!("{}", k);
    }
}
)",
     Outcome::Builds, "(w: usize, k: u64, z: u8, s: &str)"},
    {"copies that declare a name with different types are not merged into one helper",
     R"(pub fn bytes(v: &[u8]) -> usize {
    ⟦println!("{:?}", v);
    v.len()⟧
}

pub fn text(v: &str) -> usize {
    ⟦println!("{:?}", v);
    v.len()⟧
}
)",
     Outcome::Withheld},
    // Each free variable is passed the way every use of it in the copy proves right.
    {"a local the copy lends out mutably is not lent to the helper when read again",
     R"(fn fill(b: &mut Vec<u8>) {
    b.push(1);
}

pub fn one() -> usize {
    let mut buf: Vec<u8> = Vec::new();
    ⟦fill(&mut buf);
    println!("{}", buf.len());⟧
    buf.len()
}

pub fn two() -> usize {
    let mut buf: Vec<u8> = Vec::new();
    ⟦fill(&mut buf);
    println!("{}", buf.len());⟧
    buf.len() + 1
}
)",
     Outcome::Withheld},
    {"a local the copy lends out mutably moves in when nothing reads it again",
     R"(fn fill(b: &mut Vec<u8>) {
    b.push(1);
}

pub fn one() {
    let mut buf: Vec<u8> = Vec::new();
    ⟦fill(&mut buf);
    println!("{}", buf.len());⟧
}

pub fn two() {
    let mut buf: Vec<u8> = Vec::new();
    ⟦fill(&mut buf);
    println!("{}", buf.len());⟧
}
)",
     Outcome::Builds, "(mut buf: Vec<u8>)"},
    {"a raw pointer dereferenced in the copy is passed as itself",
     R"(pub struct Cell {
    pub n: u32,
}

pub fn one(cells: &mut [Cell]) {
    let mut block = cells.as_mut_ptr();
    ⟦unsafe { (*block).n += 1; }
    println!("bumped");⟧
}

pub fn two(cells: &mut [Cell]) {
    let mut block = cells.as_mut_ptr();
    ⟦unsafe { (*block).n += 1; }
    println!("bumped");⟧
}
)",
     Outcome::BuildsFilled, "", "*mut Cell"},
    {"a tuple of locals handed on by value takes the locals by value",
     R"(pub fn one(a: &str) -> usize {
    let x: String = a.to_uppercase();
    let y: String = a.to_lowercase();
    let pair: (String, String) = {
        ⟦println!("{}", x.len());
        (x, y)⟧
    };
    pair.0.len()
}

pub fn two(a: &str) -> usize {
    let x: String = a.to_uppercase();
    let y: String = a.to_lowercase();
    let pair: (String, String) = {
        ⟦println!("{}", x.len());
        (x, y)⟧
    };
    pair.1.len()
}
)",
     Outcome::BuildsFilled, "(x: String, y: String)", "(String, String)"},
    {"a value of a Copy enum compared with == is passed by value",
     R"(#[derive(Clone, Copy, PartialEq, Debug)]
pub enum Mode {
    A,
    B,
}

pub fn one(m: Mode) -> bool {
    let current: Mode = m;
    ⟦let same = current == Mode::A;
    println!("{}", same);⟧
    current == Mode::B
}

pub fn two(m: Mode) -> bool {
    let current: Mode = m;
    ⟦let same = current == Mode::A;
    println!("{}", same);⟧
    current != Mode::B
}
)",
     Outcome::Builds, "current: Mode"},
    {"a collection the copy consumes with into_iter moves in",
     R"(pub fn one(v: &[u32]) -> usize {
    let xs: Vec<u32> = v.to_vec();
    ⟦let first: Option<u32> = xs.into_iter().next();
    println!("{:?}", first);⟧
    v.len()
}

pub fn two(v: &[u32]) -> usize {
    let xs: Vec<u32> = v.to_vec();
    ⟦let first: Option<u32> = xs.into_iter().next();
    println!("{:?}", first);⟧
    v.len() + 1
}
)",
     Outcome::Builds, "xs: Vec<u32>"},
    {"an option the copy matches and unwraps by value moves in",
     R"(fn take(s: String) -> usize {
    s.len()
}

pub fn one(v: &str) -> usize {
    let opt: Option<String> = Some(v.to_string());
    let other: Option<String> = Some(v.to_string());
    ⟦let n = match opt {
        Some(s) => take(s),
        None => 0,
    };
    println!("{} {}", n, other.unwrap());⟧
    v.len()
}

pub fn two(v: &str) -> usize {
    let opt: Option<String> = Some(v.to_string());
    let other: Option<String> = Some(v.to_string());
    ⟦let n = match opt {
        Some(s) => take(s),
        None => 0,
    };
    println!("{} {}", n, other.unwrap());⟧
    v.len() + 1
}
)",
     Outcome::Builds, "opt: Option<String>, other: Option<String>"},
    {"a value only read while a shared borrow of it is still used is lent shared",
     R"(pub fn one() -> u32 {
    let mut v: Vec<u32> = vec![1, 2];
    v.push(3);
    let first = &v[0];
    ⟦println!("{}", v.len());
    println!("{:?}", v.first());⟧
    *first
}

pub fn two() -> u32 {
    let mut v: Vec<u32> = vec![1, 2];
    v.push(4);
    let first = &v[0];
    ⟦println!("{}", v.len());
    println!("{:?}", v.first());⟧
    *first + 1
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(&v);"},
    {"a value lent mutably while a borrow of a part of it is still used is withheld",
     R"(pub struct Pair {
    pub a: Vec<u32>,
    pub b: Vec<u32>,
}

pub fn one() -> u32 {
    let mut p = Pair { a: vec![1], b: Vec::new() };
    let first = &p.a[0];
    ⟦p.b.push(1);
    p.b.push(2);⟧
    *first
}

pub fn two() -> u32 {
    let mut p = Pair { a: vec![2], b: Vec::new() };
    let first = &p.a[0];
    ⟦p.b.push(1);
    p.b.push(2);⟧
    *first + 1
}
)",
     Outcome::Withheld},
    {"a value used by value in a loop is not moved into the helper on every turn",
     R"(pub fn one(n: u32) {
    let label: String = format!("{}", n);
    for i in 0..n {
        ⟦let same = label == "7";
        println!("{}", same);⟧
        println!("{}", i);
    }
}

pub fn two(n: u32) {
    let label: String = format!("{}", n);
    for i in 0..n {
        ⟦let same = label == "7";
        println!("{}", same);⟧
        println!("{}", i + 1);
    }
}
)",
     Outcome::Withheld},
    {"a crate macro that returns early is not moved into a helper",
     R"(macro_rules! ok {
    ($e:expr $(,)?) => {
        match $e {
            Ok(v) => v,
            Err(e) => return Err(e),
        }
    };
}

pub fn one(s: &str) -> Result<u32, std::num::ParseIntError> {
    ⟦let v = ok!(s.parse::<u32>());
    println!("{}", v);⟧
    Ok(1)
}

pub fn two(s: &str) -> Result<u32, std::num::ParseIntError> {
    ⟦let v = ok!(s.parse::<u32>());
    println!("{}", v);⟧
    Ok(2)
}
)",
     Outcome::Withheld},
    {"a crate macro that only computes is moved with the copy",
     R"(macro_rules! twice {
    ($e:expr $(,)?) => {
        $e * 2
    };
}

pub fn one(n: u32) -> u32 {
    ⟦let v: u32 = twice!(n);
    println!("{}", v);⟧
    n
}

pub fn two(n: u32) -> u32 {
    ⟦let v: u32 = twice!(n);
    println!("{}", v);⟧
    n + 1
}
)",
     Outcome::Builds, "(n: u32)"},
    {"a ? inside a formatting macro's arguments is not moved into a helper",
     R"(pub fn one(s: &str) -> Result<u32, std::num::ParseIntError> {
    ⟦println!("{}", s.parse::<u32>()?);
    println!("done");⟧
    Ok(1)
}

pub fn two(s: &str) -> Result<u32, std::num::ParseIntError> {
    ⟦println!("{}", s.parse::<u32>()?);
    println!("done");⟧
    Ok(2)
}
)",
     Outcome::Withheld},
    {"an .await inside a formatting macro's arguments is not moved into a helper",
     R"(pub async fn value() -> u32 {
    1
}

pub async fn one() -> u32 {
    ⟦println!("{}", value().await);
    println!("done");⟧
    1
}

pub async fn two() -> u32 {
    ⟦println!("{}", value().await);
    println!("done");⟧
    2
}
)",
     Outcome::Withheld},
    {"values whose types come through methods of differently typed receivers share no placeholder",
     R"(pub struct Feet(pub u32);
pub struct Name(pub String);

impl Feet {
    pub fn get(&self) -> u32 {
        self.0
    }
}

impl Name {
    pub fn get(&self) -> String {
        self.0.clone()
    }
}

pub fn one(a: &Feet) {
    let w = a.get();
    ⟦println!("{:?}", w);
    println!("done");⟧
}

pub fn two(a: &Name) {
    let w = a.get();
    ⟦println!("{:?}", w);
    println!("done");⟧
}
)",
     Outcome::Withheld},
    {"a copy that begins amid an item's attributes is not moved",
     R"(#[derive(Debug)]
pub struct Probe;

pub fn one() {
    #[derive(Debug)]
    #[allow(dead_code)]
    struct Local(u32);

    let s = Local(10);
    println!("{:?}", s);
}

pub fn two() {
    #[derive(Debug)]
    ⟦#[allow(dead_code)]
    struct Local(u32);

    let s = Local(10);
    println!("{:?}", s);⟧
}

pub fn three() {
    #[derive(Debug)]
    ⟦#[allow(dead_code)]
    struct Local(u32);

    let s = Local(10);
    println!("{:?}", s);⟧
}
)",
     Outcome::Withheld},
    {"a match guard's outer variable is passed to the helper",
     R"(pub fn one(message: Option<u32>, n: u64) -> u32 {
    ⟦let got = match message {
        Some(m) => m,
        None if n == 1 => 1,
        None => 2,
    };
    println!("{}", got);⟧
    0
}

pub fn two(message: Option<u32>, n: u64) -> u32 {
    ⟦let got = match message {
        Some(m) => m,
        None if n == 1 => 1,
        None => 2,
    };
    println!("{}", got);⟧
    1
}
)",
     Outcome::Builds, "(message: Option<u32>, n: u64)"},
    {"a loop counter over a range of typed bounds is a number passed by value",
     R"(pub fn one(v: &[u32]) -> u32 {
    let mut total = 0;
    for i in 0..v.len() {
        ⟦let doubled = i * 2;
        println!("{} {}", i, doubled);⟧
        total += v[i];
    }
    total
}

pub fn two(v: &[u32]) -> u32 {
    let mut total = 1;
    for i in 0..v.len() {
        ⟦let doubled = i * 2;
        println!("{} {}", i, doubled);⟧
        total += v[i];
    }
    total
}
)",
     Outcome::Builds, "(i: usize)"},
    // Types the file's own items fix, whichever way each copy's function builds the value.
    {"values built by the file's enum variants, struct literals, functions and methods are typed",
     R"(#[derive(Debug)]
pub enum Msg {
    Add(u32),
    Remove(u32),
    Clear,
}

pub struct Config {
    pub depth: u32,
}

impl Config {
    pub fn new() -> Self {
        Config { depth: 0 }
    }

    pub fn depth(mut self, depth: u32) -> Self {
        self.depth = depth;
        self
    }
}

pub fn parse(text: &str) -> Result<Config, String> {
    Ok(Config { depth: text.len() as u32 })
}

fn send(msg: Msg, config: &Config) {
    println!("{:?} {}", msg, config.depth);
}

pub fn one() {
    let msg = Msg::Add(1);
    let config = Config::new().depth(2);
    ⟦send(msg, &config);
    println!("{}", config.depth);⟧
}

pub fn two() {
    let msg = Msg::Remove(2);
    let config = parse("abc").expect("parses");
    ⟦send(msg, &config);
    println!("{}", config.depth);⟧
}

pub fn three() {
    let msg = Msg::Clear;
    let config = Config { depth: 3 };
    ⟦send(msg, &config);
    println!("{}", config.depth);⟧
}
)",
     Outcome::Builds, "(msg: Msg, config: &Config)"},
    {"an empty collection typed by what each function later puts in it is withheld",
     R"(pub fn one() {
    let mut v = Vec::new();
    v.push(1u8);
    ⟦println!("{:?}", v);
    println!("{}", v.len());⟧
}

pub fn two() {
    let mut v = Vec::new();
    v.push("a");
    ⟦println!("{:?}", v);
    println!("{}", v.len());⟧
}
)",
     Outcome::Withheld},
    {"an empty collection every function fills alike keeps its one placeholder",
     R"(pub fn one() {
    let mut v = Vec::new();
    v.push(1u8);
    ⟦println!("{:?}", v);
    println!("{}", v.len());⟧
}

pub fn two() {
    let mut v = Vec::new();
    v.push(2u8);
    ⟦println!("{:?}", v);
    println!("{}", v.len());⟧
}
)",
     Outcome::BuildsFilled, "(v: &KovrixTodo)", "Vec<u8>"},
    // Names bound by patterns.
    {"struct-variant arms bind by field shorthand, with and without ref mut",
     R"(pub enum Src {
    A { n: u32, loud: bool, name: String },
    B { n: u32, loud: bool, name: String },
}

pub fn shout(mut src: Src) -> Src {
    match src {
        Src::A { n, loud, ref mut name } => {
            ⟦name.push('!');
            if loud {
                println!("{} {}", name, n);
            }⟧
            println!("a");
        }
        Src::B { n, loud, ref mut name } => {
            ⟦name.push('!');
            if loud {
                println!("{} {}", name, n);
            }⟧
            println!("b");
        }
    }
    src
}
)",
     Outcome::Builds, "(name: &mut String, loud: bool, n: u32)"},
    {"tuple-variant arms bind by position",
     R"(pub enum Msg {
    Hit(u32, String),
    Miss(u32, String),
}

pub fn report(mut msg: Msg) -> Msg {
    match msg {
        Msg::Hit(count, ref mut label) => {
            ⟦label.push_str("!");
            println!("{} {}", label, count + 1);⟧
        }
        Msg::Miss(count, ref mut label) => {
            ⟦label.push_str("!");
            println!("{} {}", label, count + 1);⟧
        }
    }
    msg
}
)",
     Outcome::Builds, "(label: &mut String, count: u32)"},
    {"a mut binding of a field shorthand is lent mutably",
     R"(pub enum Bag {
    Left { items: Vec<u8> },
    Right { items: Vec<u8> },
}

pub fn fill(bag: Bag) -> usize {
    match bag {
        Bag::Left { mut items } => {
            ⟦items.push(1);
            println!("{:?}", items);⟧
            items.len()
        }
        Bag::Right { mut items } => {
            ⟦items.push(1);
            println!("{:?}", items);⟧
            items.len() + 1
        }
    }
}
)",
     Outcome::Builds, "(items: &mut Vec<u8>)"},
    {"a local a macro binds is no name the engine can pass",
     R"(macro_rules! bind {
    ($n:ident) => {
        let $n: u32 = 5;
    };
}

pub fn one() {
    bind!(k);
    ⟦println!("{}", k);
    println!("{}", k + 1);⟧
}

pub fn two() {
    bind!(k);
    ⟦println!("{}", k);
    println!("{}", k + 1);⟧
}
)",
     Outcome::Withheld},
    {"methods of the file that return different types leave no type to share",
     R"(pub struct Meters;
pub struct Feet;

impl Meters {
    pub fn read(&self) -> u32 {
        1
    }
}

impl Feet {
    pub fn read(&self) -> u64 {
        2
    }
}

pub fn one(m: &Meters) {
    let v = m.read();
    ⟦println!("{}", v);
    println!("{}", v + 1);⟧
}

pub fn two(f: &Feet) {
    let v = f.read();
    ⟦println!("{}", v);
    println!("{}", v + 1);⟧
}
)",
     Outcome::Withheld},
    {"a function's return type that names its own type parameter is not read",
     R"(pub fn wrap<T>(x: T) -> Vec<T> {
    vec![x]
}

pub fn one() {
    let x: u8 = 1;
    let v = wrap(x);
    ⟦println!("{:?}", v);
    println!("{}", v.len());⟧
}

pub fn two() {
    let x: u16 = 1;
    let v = wrap(x);
    ⟦println!("{:?}", v);
    println!("{}", v.len());⟧
}
)",
     Outcome::Withheld},
    // Runs whose end cannot be reached, which their functions rely on: a call of a helper can
    // always return, so the function would end without its value or with `found` unassigned.
    {"a run that ends in a panic in a function that returns a value",
     R"(pub fn pick(a: u32) -> u32 {
    if a > 1 {
        return a;
    }
    ⟦println!("{}", a);
    panic!("too small: {}", a);⟧
}

pub fn choose(a: u32) -> u32 {
    if a > 2 {
        return a * 2;
    }
    ⟦println!("{}", a);
    panic!("too small: {}", a);⟧
}
)",
     Outcome::Withheld},
    {"a branch that ends in an endless loop before a variable is read",
     R"(pub fn first(a: u32) -> u32 {
    let found;
    if a > 1 {
        found = a;
    } else {
        ⟦println!("{}", a);
        loop {
            println!("{}", a);
        }⟧
    }
    found
}

pub fn second(a: u32) -> u32 {
    let found;
    if a > 2 {
        found = a * 2;
    } else {
        ⟦println!("{}", a);
        loop {
            println!("{}", a);
        }⟧
    }
    found
}
)",
     Outcome::Withheld},
    // Locals the copies declare and their functions read afterwards come back from the helper.
    {"a local of a written type read after the copy, and one changed after it",
     R"(pub struct Tally {
    pub hits: u32,
}

pub fn one(v: &[u32]) -> u32 {
    ⟦let first: u32 = v[0];
    let mut t = Tally { hits: first };
    println!("{}", t.hits);⟧
    t.hits += 1;
    first + t.hits
}

pub fn two(v: &[u32]) -> u32 {
    ⟦let first: u32 = v[0];
    let mut t = Tally { hits: first };
    println!("{}", t.hits);⟧
    t.hits += 2;
    first * t.hits
}
)",
     Outcome::Builds, "let (first, mut t) = extracted_from_cluster_5eed00(v);"},
    {"a counted local read only by a format string after the copy",
     R"(pub fn one(v: &Vec<String>) {
    ⟦let n = v.len();
    println!("{}", v[0]);⟧
    println!("{n} in one");
}

pub fn two(v: &Vec<String>) {
    ⟦let n = v.len();
    println!("{}", v[0]);⟧
    println!("{n} in two");
}
)",
     Outcome::Builds, "let n = extracted_from_cluster_5eed00(v);"},
    {"a counter whose type its later use settles",
     R"(pub fn one(v: &[u32]) -> u32 {
    ⟦let mut count = 0;
    for x in v {
        if *x > 1 {
            count += 1;
        }
    }⟧
    count + 1
}

pub fn two(v: &[u32]) -> u32 {
    ⟦let mut count = 0;
    for x in v {
        if *x > 1 {
            count += 1;
        }
    }⟧
    count * 2
}
)",
     Outcome::BuildsFilled, "let mut count = extracted_from_cluster_5eed00(v);", "u32"},
    // A `?` that leaves the copy leaves the helper, whose call passes the error on.
    {"a parse whose error the function returns, and its value read after the copy",
     R"(pub fn one(s: &str) -> Result<u32, std::num::ParseIntError> {
    ⟦let a: u32 = s.trim().parse()?;
    println!("{}", a);⟧
    Ok(a + 1)
}

pub fn two(s: &str) -> Result<u32, std::num::ParseIntError> {
    ⟦let a: u32 = s.trim().parse()?;
    println!("{}", a);⟧
    Ok(a * 2)
}
)",
     Outcome::Builds,
     "fn extracted_from_cluster_5eed00(s: &str) -> Result<u32, std::num::ParseIntError> {"},
    {"writes that pass an io error on through an alias of Result",
     R"(use std::io::Write;

pub fn one(out: &mut Vec<u8>, n: u32) -> std::io::Result<usize> {
    ⟦writeln!(out, "{}", n)?;
    writeln!(out, "{}", n + 1)?;⟧
    Ok(out.len())
}

pub fn two(out: &mut Vec<u8>, n: u32) -> std::io::Result<usize> {
    ⟦writeln!(out, "{}", n)?;
    writeln!(out, "{}", n + 1)?;⟧
    Ok(out.len() + 1)
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(out, n)?;"},
    {"a `?` on an Option in a function that returns one",
     R"(pub fn one(v: &[u32]) -> Option<u32> {
    ⟦let x: u32 = *v.first()?;
    println!("{}", x);⟧
    Some(x + 1)
}

pub fn two(v: &[u32]) -> Option<u32> {
    ⟦let x: u32 = *v.first()?;
    println!("{}", x);⟧
    Some(x + 2)
}
)",
     Outcome::Builds, "let x = extracted_from_cluster_5eed00(v)?;"},
    {"a `?` in a closure leaves the closure, not the function",
     R"(pub fn one(v: &[&str]) -> Result<Vec<u32>, String> {
    Ok(v.iter()
        .filter_map(|s| {
            ⟦let n: u32 = s.parse().ok()?;
            println!("{}", n);⟧
            Some(n + 1)
        })
        .collect())
}

pub fn two(v: &[&str]) -> Result<Vec<u32>, String> {
    Ok(v.iter()
        .filter_map(|s| {
            ⟦let n: u32 = s.parse().ok()?;
            println!("{}", n);⟧
            Some(n + 2)
        })
        .collect())
}
)",
     Outcome::Withheld},
    {"a `?` in a block's value",
     R"(pub fn one(s: &str) -> Result<u32, std::num::ParseIntError> {
    let v = {
        ⟦let a: u32 = s.parse()?;
        a + 1⟧
    };
    Ok(v)
}

pub fn two(s: &str) -> Result<u32, std::num::ParseIntError> {
    let v = {
        ⟦let a: u32 = s.parse()?;
        a + 1⟧
    };
    Ok(v * 2)
}
)",
     Outcome::Withheld},
    // A local the helper keeps is dropped when it returns, before the code after the copy.
    {"a local whose drop prints, with code after the copy",
     R"(pub struct Noisy(u32);

impl Drop for Noisy {
    fn drop(&mut self) {
        println!("dropped {}", self.0);
    }
}

pub fn one(a: u32) {
    ⟦let n = Noisy(a);
    println!("{}", n.0);⟧
    println!("after one");
}

pub fn two(a: u32) {
    ⟦let n = Noisy(a);
    println!("{}", n.0);⟧
    println!("after two");
}
)",
     Outcome::Withheld},
    {"locals of numbers parsed and compared, with code after the copy",
     R"(pub fn one(v: &[&str]) -> usize {
    ⟦let key = u16::from_str_radix(v[0], 16).unwrap();
    let big = key > 7;
    println!("{} {}", key, big);⟧
    v.len()
}

pub fn two(v: &[&str]) -> usize {
    ⟦let key = u16::from_str_radix(v[0], 16).unwrap();
    let big = key > 7;
    println!("{} {}", key, big);⟧
    v.len() + 1
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(v);"},
    {"a borrowed temporary whose drop prints, with code after the copy",
     R"(pub struct Noisy(u32);

impl Drop for Noisy {
    fn drop(&mut self) {
        println!("dropped {}", self.0);
    }
}

pub fn one(a: u32) {
    ⟦let n = &Noisy(a);
    println!("{}", n.0);⟧
    println!("after one");
}

pub fn two(a: u32) {
    ⟦let n = &Noisy(a);
    println!("{}", n.0);⟧
    println!("after two");
}
)",
     Outcome::Withheld},
    {"a borrow of an element, with code after the copy",
     R"(pub struct Noisy(u32);

impl Drop for Noisy {
    fn drop(&mut self) {
        println!("dropped {}", self.0);
    }
}

pub fn one(v: &[Noisy]) -> usize {
    ⟦let first = &v[0];
    println!("{}", first.0);⟧
    v.len()
}

pub fn two(v: &[Noisy]) -> usize {
    ⟦let first = &v[0];
    println!("{}", first.0);⟧
    v.len() + 1
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(v);"},
    {"a local whose drop prints, in a copy that ends its block",
     R"(pub struct Noisy(u32);

impl Drop for Noisy {
    fn drop(&mut self) {
        println!("dropped {}", self.0);
    }
}

pub fn one(a: u32) {
    println!("before one");
    ⟦let n = Noisy(a);
    println!("{}", n.0);⟧
}

pub fn two(a: u32) {
    println!("before two");
    ⟦let n = Noisy(a);
    println!("{}", n.0);⟧
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(a);"},
    {"a local whose written type leaves its element to inference",
     R"(pub fn one(v: &[u32]) -> usize {
    ⟦let big: Vec<_> = v.iter().map(|x| x * 2).collect();
    println!("{:?}", big);⟧
    big.len()
}

pub fn two(v: &[u32]) -> usize {
    ⟦let big: Vec<_> = v.iter().map(|x| x * 2).collect();
    println!("{:?}", big);⟧
    big.len() + 1
}
)",
     Outcome::Withheld},
    {"the copies call a closure their function is given",
     R"(pub fn one<F: FnMut(u32) -> u32>(mut f: F, n: u32) -> u32 {
    ⟦let a: u32 = f(n);
    println!("{}", a);⟧
    n
}

pub fn two<F: FnMut(u32) -> u32>(mut f: F, n: u32) -> u32 {
    ⟦let a: u32 = f(n);
    println!("{}", a);⟧
    n + 1
}
)",
     Outcome::Builds, "(n, &mut f);"},
    // Locals handed back take the types their values show.
    {"a tuple of numbers bound at once, read after the copy",
     R"(pub fn one(v: &[u32]) -> usize {
    ⟦let (mut i, n) = (1usize, v.len());
    while i < n {
        i += 2;
    }⟧
    i + n
}

pub fn two(v: &[u32]) -> usize {
    ⟦let (mut i, n) = (1usize, v.len());
    while i < n {
        i += 2;
    }⟧
    i * n
}
)",
     Outcome::Builds, "let (mut i, n) = extracted_from_cluster_5eed00(v);"},
    {"a tuple with a number of no written type",
     R"(pub fn one(v: &[u32]) -> usize {
    ⟦let (mut i, n) = (0, v.len());
    while i < n {
        i += 2;
    }⟧
    i + n
}

pub fn two(v: &[u32]) -> usize {
    ⟦let (mut i, n) = (0, v.len());
    while i < n {
        i += 2;
    }⟧
    i * n
}
)",
     Outcome::BuildsFilled, "let (mut i, n) = extracted_from_cluster_5eed00(v);", "usize"},
    {"a collection the copy collects into a type it names",
     R"(pub fn one(v: &[u32]) -> usize {
    ⟦let big = v.iter().map(|x| x * 2).collect::<Vec<u32>>();
    println!("{:?}", big);⟧
    big.len()
}

pub fn two(v: &[u32]) -> usize {
    ⟦let big = v.iter().map(|x| x * 2).collect::<Vec<u32>>();
    println!("{:?}", big);⟧
    big.len() + 1
}
)",
     Outcome::Builds, "fn extracted_from_cluster_5eed00(v: &[u32]) -> Vec<u32> {"},
    // A copy that returns on every path may end a block whose value is read: the call, which
    // can complete, would leave that block without its value.
    {"a copy that returns on every path at the end of a block whose value is read",
     R"(pub fn one(v: &[u32]) -> u32 {
    let k = if v.is_empty() {
        3
    } else {
        ⟦println!("some");
        if v[0] > 3 {
            return 1;
        } else {
            return 2;
        };⟧
    };
    k + 1
}

pub fn two(v: &[u32]) -> u32 {
    let k = if v.is_empty() {
        4
    } else {
        ⟦println!("some");
        if v[0] > 3 {
            return 1;
        } else {
            return 2;
        };⟧
    };
    k * 2
}
)",
     Outcome::Withheld},
    {"a copy that returns on every path as its function's value",
     R"(pub fn one(v: &[u32]) -> u32 {
    println!("one");
    ⟦let n = v.len();
    if n > 2 {
        return 1;
    } else {
        return 2;
    }⟧
}

pub fn two(v: &[u32]) -> u32 {
    println!("two");
    ⟦let n = v.len();
    if n > 2 {
        return 1;
    } else {
        return 2;
    }⟧
}
)",
     Outcome::Builds, "    extracted_from_cluster_5eed00(v)\n}"},
    {"a return in a const fn",
     R"(pub const fn one(a: u32) -> u32 {
    ⟦let b = a * 2;
    if b > 10 {
        return b;
    }⟧
    a
}

pub const fn two(a: u32) -> u32 {
    ⟦let b = a * 2;
    if b > 10 {
        return b;
    }⟧
    a + 1
}
)",
     Outcome::Withheld},
    // A part of a value that a pattern binds `ref mut` is changed through the helper's reference.
    {"a field matched with a `ref mut` binding",
     R"(pub enum Kind {
    Named(String),
    Other,
}

pub struct Symbol {
    pub kind: Kind,
}

pub fn one(symbol: &mut Symbol) {
    ⟦match symbol.kind {
        Kind::Named(ref mut name) => name.push('!'),
        Kind::Other => {}
    }
    println!("one");⟧
}

pub fn two(symbol: &mut Symbol) {
    ⟦match symbol.kind {
        Kind::Named(ref mut name) => name.push('!'),
        Kind::Other => {}
    }
    println!("one");⟧
}
)",
     Outcome::Builds, "(symbol: &mut Symbol)"},
    // A number bound without a suffix takes its type from the other operand of an operator.
    {"a literal of no written type, met by a typed number in an operator",
     R"(pub fn one(a: u32, b: u32) -> u32 {
    let mask = 0xff00ff;
    ⟦let x = a & mask;
    let y = b & !mask;
    println!("{}", x | y);⟧
    a + 1
}

pub fn two(a: u32, b: u32) -> u32 {
    let mask = 0xff00ff;
    ⟦let x = a & mask;
    let y = b & !mask;
    println!("{}", x | y);⟧
    b + 1
}
)",
     Outcome::Builds, "mask: u32"},
    // A value not yet given cannot be passed to the helper that assigns it.
    {"a variable the copy gives its first value",
     R"(pub fn one(v: &[u32]) -> u32 {
    let first: u32;
    ⟦first = v[0];
    println!("{}", first);⟧
    first
}

pub fn two(v: &[u32]) -> u32 {
    let first: u32;
    ⟦first = v[0];
    println!("{}", first);⟧
    first + 1
}
)",
     Outcome::Withheld},
    // The call could not return the helper's opaque type as its function's own.
    {"a return from a function whose type is opaque",
     R"(pub fn one(v: &[u32]) -> impl Iterator<Item = u32> + '_ {
    ⟦println!("{}", v.len());
    if v.is_empty() {
        return v.iter().copied();
    }⟧
    v[1..].iter().copied()
}

pub fn two(v: &[u32]) -> impl Iterator<Item = u32> + '_ {
    ⟦println!("{}", v.len());
    if v.is_empty() {
        return v.iter().copied();
    }⟧
    v[..1].iter().copied()
}
)",
     Outcome::Withheld},
    {"a field the copy moves out of a value the caller reads again",
     R"(pub struct Output {
    pub stdout: Vec<u8>,
    pub code: i32,
}

pub fn one(output: Output) -> i32 {
    ⟦let text: String = String::from_utf8(output.stdout).unwrap_or_default();
    println!("{}", text);⟧
    output.code
}

pub fn two(output: Output) -> i32 {
    ⟦let text: String = String::from_utf8(output.stdout).unwrap_or_default();
    println!("{}", text);⟧
    output.code + 1
}
)",
     Outcome::Withheld},
    {"a Copy field read where a value moves is read through a reference",
     R"(pub struct Output {
    pub stdout: Vec<u8>,
    pub code: i32,
}

pub fn one(output: Output) -> usize {
    ⟦let code: i64 = i64::from(output.code);
    println!("{}", code);⟧
    output.stdout.len()
}

pub fn two(output: Output) -> usize {
    ⟦let code: i64 = i64::from(output.code);
    println!("{}", code);⟧
    output.stdout.len() + 1
}
)",
     Outcome::Builds, "(&output);"},
    {"a local that borrows a value the helper is lent",
     R"(pub fn one(v: &Vec<String>) -> usize {
    ⟦let first = &v[0];
    println!("{}", first);⟧
    first.len()
}

pub fn two(v: &Vec<String>) -> usize {
    ⟦let first = &v[0];
    println!("{}", first);⟧
    first.len() + 1
}
)",
     Outcome::Withheld},
    {"a local whose type cannot be read and may borrow",
     R"(pub fn one(v: &Vec<u32>) -> u32 {
    ⟦let mut it = v.iter();
    println!("{:?}", it.next());⟧
    *it.next().unwrap_or(&0)
}

pub fn two(v: &Vec<u32>) -> u32 {
    ⟦let mut it = v.iter();
    println!("{:?}", it.next());⟧
    *it.next().unwrap_or(&1)
}
)",
     Outcome::Withheld},
    {"a local declared in the copy and given its value after it",
     R"(pub fn one(a: u32) -> u32 {
    ⟦let x: u32;
    println!("{}", a);⟧
    x = a + 1;
    x
}

pub fn two(a: u32) -> u32 {
    ⟦let x: u32;
    println!("{}", a);⟧
    x = a + 2;
    x
}
)",
     Outcome::Withheld},
    // A break or continue the helper carries out must leave the call able to complete, and
    // leave nothing the caller reads unassigned.
    {"a copy that ends in a continue or a break on every path",
     R"(pub fn one(v: &[u32]) -> u32 {
    let mut n = 0;
    for x in v {
        n += 1;
        if *x > 2 {
            ⟦println!("{}", x);
            if *x > 5 { break; } else { continue; }⟧
        }
        println!("small");
    }
    n
}

pub fn two(v: &[u32]) -> u32 {
    let mut n = 1;
    for x in v {
        n += 2;
        if *x > 3 {
            ⟦println!("{}", x);
            if *x > 5 { break; } else { continue; }⟧
        }
        println!("small");
    }
    n
}
)",
     Outcome::Withheld},
    {"a break beside a name the copy assigns",
     R"(pub fn one(v: &[u32]) -> u32 {
    let mut total: u32 = 0;
    for i in 0..v.len() {
        let x: u32 = v[i];
        ⟦total += x;
        if total > 10 {
            break;
        }⟧
        println!("{}", total);
    }
    total
}

pub fn two(v: &[u32]) -> u32 {
    let mut total: u32 = 1;
    for i in 0..v.len() {
        let x: u32 = v[i];
        ⟦total += x;
        if total > 10 {
            break;
        }⟧
        println!("{}", total);
    }
    total * 2
}
)",
     Outcome::Withheld},
    // The copies' functions are generic: the helper repeats their generics and the call names
    // them, as a parameter's type or the copy itself names one.
    {"the copies name their functions' type and const parameters",
     R"(pub fn one<T: Clone + std::fmt::Debug, const N: usize>(items: &[T; N], probe: &T) -> usize
where
    T: PartialEq,
{
    ⟦let count: usize = items.iter().filter(|c| *c == probe).count();
    let size: usize = std::mem::size_of::<T>() * N;
    println!("{:?} {} {}", probe, count, size);⟧
    items.len()
}

pub fn two<T: Clone + std::fmt::Debug, const N: usize>(items: &[T; N], probe: &T) -> usize
where T: PartialEq,
{
    ⟦let count: usize = items.iter().filter(|c| *c == probe).count();
    let size: usize = std::mem::size_of::<T>() * N;
    println!("{:?} {} {}", probe, count, size);⟧
    items.len() * 2
}
)",
     Outcome::Builds,
     "<T: Clone + std::fmt::Debug, const N: usize>(items: &[T; N], probe: &T) where T: "
     "PartialEq, {"},
    {"a method's generics go with a helper in its impl, named at the call",
     R"(pub struct Bag {
    pub seen: usize,
}

impl Bag {
    pub fn one<T: Into<u64> + Copy>(&mut self, values: &[T]) -> usize {
        ⟦let wide: u64 = values.iter().map(|v| (*v).into()).sum();
        self.seen += wide as usize;⟧
        self.seen
    }

    pub fn two<T: Into<u64> + Copy>(&mut self, values: &[T]) -> usize {
        ⟦let wide: u64 = values.iter().map(|v| (*v).into()).sum();
        self.seen += wide as usize;⟧
        self.seen * 2
    }
}
)",
     Outcome::Builds, "self.extracted_from_cluster_5eed00::<T>(values);"},
    {"a value of a type parameter bounded by `Copy` is used by value and read again",
     R"(pub fn one<T: Copy + Into<u64>>(x: T) -> u64 {
    ⟦let wide: u64 = x.into();
    println!("{}", wide);⟧
    x.into()
}

pub fn two<T: Copy + Into<u64>>(x: T) -> u64 {
    ⟦let wide: u64 = x.into();
    println!("{}", wide);⟧
    x.into() * 2
}
)",
     Outcome::Builds, "(x: T) {"},
    {"a type parameter bounded by `Copy` in a `where` clause",
     R"(pub fn one<T>(x: T) -> u64
where
    T: Into<u64> + Copy,
{
    ⟦let wide: u64 = x.into();
    println!("{}", wide);⟧
    x.into()
}

pub fn two<T>(x: T) -> u64
where
    T: Into<u64> + Copy,
{
    ⟦let wide: u64 = x.into();
    println!("{}", wide);⟧
    x.into() * 2
}
)",
     Outcome::Builds, "(x: T) where T: Into<u64> + Copy, {"},
    {"standard library types that are Copy, brought in by a `use`",
     R"(use std::time::{Duration, Instant};

pub fn one(start: Instant, limit: Duration) -> bool {
    ⟦let over: bool = start.elapsed() > limit;
    println!("{:?} {:?} {}", start, limit, over);⟧
    start.elapsed() > limit * 2
}

pub fn two(start: Instant, limit: Duration) -> bool {
    ⟦let over: bool = start.elapsed() > limit;
    println!("{:?} {:?} {}", start, limit, over);⟧
    start.elapsed() > limit * 3
}
)",
     Outcome::Builds, "(start: Instant, limit: Duration) {"},
    {"the copies' types name their functions' lifetime, which the helper declares",
     R"(pub struct Words<'a> {
    pub text: &'a str,
    pub seen: usize,
}

pub fn one<'a>(words: &mut Words<'a>, more: &'a str) -> usize {
    ⟦words.text = more;
    words.seen += more.len();⟧
    words.seen
}

pub fn two<'a>(words: &mut Words<'a>, more: &'a str) -> usize {
    ⟦words.text = more;
    words.seen += more.len();⟧
    words.seen * 2
}
)",
     Outcome::Builds, "<'a>(words: &mut Words<'a>, more: &'a str) {"},
    {"an index and an item a loop binds from `.iter().enumerate()` of a known vector",
     R"(pub fn one(values: &Vec<u32>, scale: u32) -> u32 {
    let mut last = 0;
    for (i, v) in values.iter().enumerate() {
        ⟦let weighted: u32 = *v * scale + i as u32;
        println!("{} {} {}", i, v, weighted);⟧
        last = *v + i as u32;
    }
    last
}

pub fn two(values: &Vec<u32>, scale: u32) -> u32 {
    let mut last = 0;
    for (i, v) in values.iter().enumerate() {
        ⟦let weighted: u32 = *v * scale + i as u32;
        println!("{} {} {}", i, v, weighted);⟧
        last = *v * 2 + i as u32;
    }
    last
}
)",
     Outcome::Builds, "(v: &u32, scale: u32, i: usize) {"},
    {"an item a loop binds from a borrowed vector",
     R"(pub fn one(names: Vec<String>, scale: usize) -> usize {
    let mut total = 0;
    for name in &names {
        ⟦let weighted: usize = name.len() * scale;
        println!("{} {}", name, weighted);⟧
        total += name.len();
    }
    total
}

pub fn two(names: Vec<String>, scale: usize) -> usize {
    let mut total = 0;
    for name in &names {
        ⟦let weighted: usize = name.len() * scale;
        println!("{} {}", name, weighted);⟧
        total += name.len() * 2;
    }
    total
}
)",
     Outcome::Builds, "(name: &String, scale: usize) {"},
    {"a name `if let Some(..)` binds from an option of known type",
     R"(pub fn one(limit: Option<u64>, scale: u64) -> u64 {
    if let Some(cap) = limit {
        ⟦let scaled: u64 = cap * scale;
        println!("{} {}", cap, scaled);⟧
        return cap;
    }
    0
}

pub fn two(limit: Option<u64>, scale: u64) -> u64 {
    if let Some(cap) = limit {
        ⟦let scaled: u64 = cap * scale;
        println!("{} {}", cap, scaled);⟧
        return cap * 2;
    }
    1
}
)",
     Outcome::Builds, "(cap: u64, scale: u64) {"},
    {"methods that own `self` and only read it lend it to a helper taking `&self`",
     R"(pub struct Report {
    pub title: String,
    pub count: u32,
}

impl Report {
    pub fn describe(&self) -> String {
        format!("{}: {}", self.title, self.count)
    }

    pub fn finish(self) -> String {
        ⟦let line = self.describe();
        println!("{} {}", line, self.count);⟧
        self.title
    }

    pub fn finish_loud(mut self) -> String {
        ⟦let line = self.describe();
        println!("{} {}", line, self.count);⟧
        self.count += 1;
        self.title.to_uppercase()
    }
}
)",
     Outcome::Builds, "(&self) {"},
    {"methods that own `self` and move a field out of it",
     R"(pub struct Report {
    pub title: String,
    pub count: u32,
}

impl Report {
    pub fn into_title(self) -> u32 {
        ⟦let title = self.title;
        println!("{} {}", title, self.count);⟧
        self.count
    }

    pub fn into_title_twice(self) -> u32 {
        ⟦let title = self.title;
        println!("{} {}", title, self.count);⟧
        self.count * 2
    }
}
)",
     Outcome::Withheld},
    {"locals typed by standard methods of numbers and strings drop plainly",
     R"(pub fn one(raw: i64, name: String) -> usize {
    ⟦let size = raw.abs().pow(2);
    let label = name.trim().to_owned();
    println!("{} {}", size, label);⟧
    println!("{}", raw);
    name.len()
}

pub fn two(raw: i64, name: String) -> usize {
    ⟦let size = raw.abs().pow(2);
    let label = name.trim().to_owned();
    println!("{} {}", size, label);⟧
    println!("{}", raw * 2);
    name.len() * 2
}
)",
     Outcome::Builds},
    {"a number read off the value through `?` holds no borrow of it",
     R"(pub struct Reader {
    pub data: Vec<u8>,
    pub pos: usize,
}

impl Reader {
    pub fn next_u8(&mut self) -> Option<u8> {
        let b = *self.data.get(self.pos)?;
        self.pos += 1;
        Some(b)
    }
}

pub fn one(r: &mut Reader) -> Option<u32> {
    let first = r.next_u8()?;
    ⟦r.pos += 2;
    r.data.push(first);⟧
    Some(first as u32)
}

pub fn two(r: &mut Reader) -> Option<u32> {
    let first = r.next_u8()?;
    ⟦r.pos += 2;
    r.data.push(first);⟧
    Some(first as u32 * 2)
}
)",
     Outcome::Builds},
    {"a `let` that shadows the value it reads is no borrow held across the copies",
     R"(pub fn one(text: &str, extra: &str) -> usize {
    let mut text = String::from(text);
    let text_len = text.len();
    ⟦text.push_str(extra);
    text.push('!');⟧
    text.len() + text_len
}

pub fn two(text: &str, extra: &str) -> usize {
    let mut text = String::from(text);
    let text_len = text.len();
    ⟦text.push_str(extra);
    text.push('!');⟧
    text.len() * 2 + text_len
}
)",
     Outcome::Builds, "(text: &mut String, extra: &str)"},
    {"a function value bounded by Fn is lent to the helper and called there",
     R"(pub fn one<F: Fn(u32) -> u32>(xs: &mut Vec<u32>, f: F) -> u32 {
    ⟦let n: u32 = f(xs.len() as u32);
    xs.push(n);⟧
    f(1)
}

pub fn two<F: Fn(u32) -> u32>(xs: &mut Vec<u32>, f: F) -> u32 {
    ⟦let n: u32 = f(xs.len() as u32);
    xs.push(n);⟧
    f(2)
}
)",
     Outcome::Builds, "(xs, &f);"},
    {"a function value bounded by FnMut is lent mutably",
     R"(pub fn one<F: FnMut(u32) -> u32>(xs: &mut Vec<u32>, mut f: F) -> u32 {
    ⟦let n: u32 = f(xs.len() as u32);
    xs.push(n);⟧
    f(1)
}

pub fn two<F: FnMut(u32) -> u32>(xs: &mut Vec<u32>, mut f: F) -> u32 {
    ⟦let n: u32 = f(xs.len() as u32);
    xs.push(n);⟧
    f(2)
}
)",
     Outcome::Builds, "(xs, &mut f);"},
    {"a function pointer and a shared trait object are copied, a mutable one lent again",
     R"(pub fn one(xs: &mut Vec<u32>, p: fn(u32) -> u32, d: &dyn Fn(u32) -> u32, m: &mut dyn FnMut(u32)) {
    ⟦xs.push(p(1) + d(2));
    m(xs[0]);⟧
    m(p(3));
}

pub fn two(xs: &mut Vec<u32>, p: fn(u32) -> u32, d: &dyn Fn(u32) -> u32, m: &mut dyn FnMut(u32)) {
    ⟦xs.push(p(1) + d(2));
    m(xs[0]);⟧
    m(d(4));
}
)",
     Outcome::Builds, "(xs, p, d, &mut *m);"},
    {"a function value bounded by FnOnce is withheld",
     R"(pub fn one<F: FnOnce(u32) -> u32>(xs: &mut Vec<u32>, f: F) {
    ⟦let n: u32 = f(xs.len() as u32);
    xs.push(n);⟧
    xs.push(1);
}

pub fn two<F: FnOnce(u32) -> u32>(xs: &mut Vec<u32>, f: F) {
    ⟦let n: u32 = f(xs.len() as u32);
    xs.push(n);⟧
    xs.push(2);
}
)",
     Outcome::Withheld},
    {"a closure of the function, whose type no helper can write, is withheld",
     R"(pub fn one(xs: &mut Vec<u32>, k: u32) -> u32 {
    let add = |v: u32| v + k;
    ⟦let n: u32 = add(xs.len() as u32);
    xs.push(n);⟧
    add(1)
}

pub fn two(xs: &mut Vec<u32>, k: u32) -> u32 {
    let add = |v: u32| v + k;
    ⟦let n: u32 = add(xs.len() as u32);
    xs.push(n);⟧
    add(2)
}
)",
     Outcome::Withheld},
    {"a function value called and also passed on as a value is withheld",
     R"(fn apply(f: fn(u32) -> u32) -> u32 {
    f(9)
}

pub fn one(xs: &mut Vec<u32>, f: fn(u32) -> u32) -> u32 {
    ⟦xs.push(f(1));
    xs.push(apply(f));⟧
    f(2)
}

pub fn two(xs: &mut Vec<u32>, f: fn(u32) -> u32) -> u32 {
    ⟦xs.push(f(1));
    xs.push(apply(f));⟧
    f(3)
}
)",
     Outcome::Withheld},
    {"a local whose type holds no borrow is none held across the copies",
     R"(pub fn one(v: &mut Vec<u32>) -> usize {
    let label: String = v.iter().map(|x| x.to_string()).collect();
    ⟦v.push(label.len() as u32);
    v.sort();⟧
    label.len() + v.len()
}

pub fn two(v: &mut Vec<u32>) -> usize {
    let label: String = v.iter().map(|x| x.to_string()).collect();
    ⟦v.push(label.len() as u32);
    v.sort();⟧
    label.len() * 2 + v.len()
}
)",
     Outcome::Builds, "(v: &mut Vec<u32>, label: &String)"},
    {"a local declared with a type left to inference (`Vec<_>`) is no type to write",
     R"(pub fn one(points: &[(i32, i32)], flip: bool) -> usize {
    let mut edges: Vec<_> = points.iter().map(|p| (p.1, p.0)).collect();
    ⟦edges.push((points[0].0, points[0].1));
    edges.sort_by_key(|e| if flip { e.1 } else { e.0 });⟧
    edges.len()
}

pub fn two(points: &[(i32, i32)], flip: bool) -> usize {
    let mut edges: Vec<_> = points.iter().map(|p| (p.1, p.0)).collect();
    ⟦edges.push((points[0].0, points[0].1));
    edges.sort_by_key(|e| if flip { e.1 } else { e.0 });⟧
    edges.len() * 2
}
)",
     Outcome::BuildsFilled, "(edges: &mut KovrixTodo,", "Vec<(i32, i32)>"},
    {"the copies' functions declare different bounds",
     R"(pub fn one<T: Clone>(items: &[T]) -> usize {
    ⟦let copied: Vec<T> = items.to_vec();
    assert!(copied.len() < 100);⟧
    items.len()
}

pub fn two<T: Clone + Default>(items: &[T]) -> usize {
    ⟦let copied: Vec<T> = items.to_vec();
    assert!(copied.len() < 100);⟧
    items.len() * 2
}
)",
     Outcome::Withheld},
    {"a generic function's copy needs none of its generics",
     R"(pub fn one<T: Clone>(items: &[T], n: u32) -> usize {
    ⟦let doubled = n * 2;
    println!("{}", doubled);⟧
    items.len()
}

pub fn two<T: Clone>(items: &[T], n: u32) -> usize {
    ⟦let doubled = n * 2;
    println!("{}", doubled);⟧
    items.len() * 2
}
)",
     Outcome::Builds, "extracted_from_cluster_5eed00(n);"},
};

// Works in two passes that share `to_build`. The loop plans an extract for each row, checks its
// text and queues what has to compile; the compiler then gets the whole queue and its answers are
// matched back by index. A failed ASSERT in the loop returns from the test, so the second pass
// isn't reached, while EXPECT and ADD_FAILURE let both passes go on.
TEST(RustExtractSoundnessTest, EveryOfferedEditBuildsOrOnlyLacksItsPlaceholderType) {
  // Every fixture and every offered edit is built in the end, all in one run of the compiler.
  struct ToBuild {
    // Points into the case table, which has static storage, so the view is still valid in the
    // build pass. The fixture and the edit of one row carry the same name.
    std::string_view name;
    // Owned, because the parsed source and the edited text it is taken from last for one turn of
    // the loop only.
    std::string source;
    // A fixed sentence for a fixture. For an edit it is the edited text itself, so that a build
    // error can be read next to the code it complains about.
    std::string why; // what the failure means
  };
  std::vector<ToBuild> to_build;
  for (const auto& c : kSoundnessCases) {
    // The checks below sit at the same place in the source for each row, so without the trace a
    // failure wouldn't tell which case it belongs to.
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    // Queued before the outcome is looked at, so the fixture of a withheld row is built too.
    // Otherwise a row could be refused merely because its Rust is broken, and would still seem to
    // prove something.
    to_build.push_back({c.name, source.text, "the fixture itself must build"});
    // No workspace is passed here. Whatever the plan knows about types, methods and macros has to
    // come from this one file or from what it knows of Rust's own library, which is the difference
    // to the tests further down.
    const auto plan = plan_extract(cluster_of_sites(kSoundnessClusterId, "a.rs", source.ranges),
                                   source.text, *source.language);
    // The result has two layers. The outer one must hold a value for each row, refused rows
    // included; the inner optional is empty when no extract is offered. Asserting the outer layer
    // keeps the dereferences below valid.
    ASSERT_TRUE(plan.has_value());
    // A refusal can rest on the call and not on the copied code. In the `Pool` row `first` borrows
    // `self.items` mutably while the copy changes `self.count`. In place these are two separate
    // fields and the borrows get along. A helper that takes `&mut self` would borrow the whole of
    // `self` while `first` is still in use, which the borrow checker rejects.
    if (c.outcome == Outcome::Withheld) {
      // The streamed text is evaluated only if the expectation fails, which means that the plan
      // does hold an edit, so calling `value()` on it is valid there.
      EXPECT_FALSE(plan->has_value()) << with_edits_applied(source.text, plan->value().edits);
      // Nothing more is queued for a refused row: there is no edit to build, and its fixture is in
      // the queue already.
      continue;
    }
    // Recorded as a failure and not asserted, so the rows after it are still tried and the
    // gathered sources still built. The `continue` is needed because the lines below read the
    // plan.
    if (!plan->has_value()) {
      ADD_FAILURE() << "the extract was withheld";
      continue;
    }
    // Left mutable, since the alias in it may be rewritten before the text is queued.
    std::string edited = with_edits_applied(source.text, (*plan)->edits);
    // Pins down choices that a successful build alone wouldn't reveal. `(xs, p, d, &mut *m);`
    // shows a function pointer and a shared trait object passed as they are and the mutable one
    // lent again, which leaves `m` to the caller for its call after the copy. Likewise `(v:
    // &Vec<u32>)` shows that a `&mut` which the copies only read is lent shared, as a shared
    // borrow of `v` is still held around them.
    EXPECT_NE(edited.find(c.holds), std::string::npos) << edited;
    const std::size_t alias = edited.find(kPlaceholderAlias);
    // Whether a type can be read decides between the two branches. `let (mut i, n) = (1usize,
    // v.len());` has a suffix on its number, so both parts are known and no placeholder is
    // allowed. With `(0, v.len())` the zero has no written type, so the alias has to be there, and
    // the row fills it with `usize`, which `i < n` calls for.
    if (c.outcome == Outcome::Builds) {
      // Looks for the bare name and not for the whole alias line, which is stricter: a signature
      // that used the name without its declaration would be caught here as well.
      EXPECT_EQ(edited.find("KovrixTodo"), std::string::npos) << edited;
    } else {
      // Asserted because `replace` throws std::out_of_range when it is given npos as its position.
      ASSERT_NE(alias, std::string::npos) << edited;
      // For the counter row this turns `type KovrixTodo = ();` into `type KovrixTodo = u32;`. Only
      // then does `count + 1` after the call type-check, as the function returns a `u32` and the
      // unit type can't be added to a number.
      edited.replace(alias, kPlaceholderAlias.size(),
                     "type KovrixTodo = " + std::string(c.fill) + ";");
    }
    // An edit's place in the queue can't be worked out from its row: a refused row adds one entry
    // and an offered one adds two. That is why each entry carries its own name and message.
    to_build.push_back({c.name, edited, edited});
  }
  // Looked up only after the loop, since planning and the text checks need no compiler. They have
  // all run by the time the test may skip.
  const auto rustc = testing::program_on_path("rustc");
  // Ends the test here. It is then reported as skipped, so a machine without rustc doesn't claim
  // that the edits build, while a failure recorded in the loop above still makes the test fail.
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the edits were checked, not built";
  // Same order as the queue, because the answers are read back by index.
  std::vector<std::string> sources;
  for (const ToBuild& b : to_build)
    sources.push_back(b.source);
  // A single call for the whole queue. The loop below relies on one answer for each source, in the
  // order given, with an empty string for a source that built.
  const std::vector<std::string> errors = testing::rustc_errors_of_each(*rustc, sources);
  for (std::size_t i = 0; i < to_build.size(); ++i) {
    SCOPED_TRACE(to_build[i].name);
    // Expected and not asserted, so one source that fails to build doesn't hide the errors of
    // those after it.
    EXPECT_EQ(errors[i], "") << to_build[i].why;
  }
}

// A method another file of the crate declares says how the copies may pass the value it is
// called on: `&self` lends it, `self` never does. Without the workspace the method is unknown
// and the extract is withheld rather than guessed.
TEST(RustExtractSoundnessTest, AMethodAnotherFileDeclaresDecidesHowTheValueIsPassed) {
  // None of the cases declares `Meter`, so their file alone can't say whether `reading` borrows
  // and `finish` consumes. The struct doesn't derive Copy: passing `m` by value would move it, and
  // the caller's later `m.ticks` wouldn't build. The text opens with a line break and is joined to
  // the end of a case's source to make one crate.
  const std::string other = R"(
pub struct Meter {
    pub ticks: u32,
}

impl Meter {
    pub fn new(ticks: u32) -> Self {
        Meter { ticks }
    }

    pub fn reading(&self) -> u32 {
        self.ticks * 2
    }

    pub fn finish(self) -> u32 {
        self.ticks
    }
}
)";
  // One source that names `Meter` and the answer expected once the other file is known. Without
  // that file each row has to be refused, which the loop checks before it looks at the expected
  // outcome.
  struct WorkspaceCase {
    std::string_view name;
    std::string_view annotated;
    // Takes Builds or Withheld in this table. The loop has no step that fills a placeholder, so a
    // BuildsFilled row would be handled like a Builds one.
    Outcome with_workspace;
    // Shows how the value travels: `m: &Meter` where it is lent, `(n: u32) -> Meter {` where the
    // helper builds it and hands it back.
    std::string_view holds = {};
  };
  // Only the receiver in the other file separates the first two rows. `reading(&self)` can be
  // called through a reference, so `m` is lent and its `ticks` can still be read afterwards.
  // `finish(self)` uses the value up, which no reference allows. In the third row the value begins
  // inside the copy, and since `m.ticks` is read after it the helper has to return it, with a type
  // that `Meter::new` gives only through `-> Self`.
  const WorkspaceCase cases[] = {
      {"a method that takes &self lends the value, which the caller reads again",
       R"(pub fn one(m: Meter) -> u32 {
    ⟦let r = m.reading();
    println!("{}", r + 1);⟧
    m.ticks
}

pub fn two(m: Meter) -> u32 {
    ⟦let r = m.reading();
    println!("{}", r + 1);⟧
    m.ticks + 1
}
)",
       Outcome::Builds, "m: &Meter"},
      {"a method that takes self is never called through a lent value",
       R"(pub fn one(m: Meter, n: u32) -> u32 {
    ⟦let r = m.finish();
    println!("{}", r + n);⟧
    n
}

pub fn two(m: Meter, n: u32) -> u32 {
    ⟦let r = m.finish();
    println!("{}", r + n);⟧
    n + 1
}
)",
       Outcome::Withheld},
      {"a value another file's type builds comes back typed as that type",
       R"(pub fn one(n: u32) -> u32 {
    ⟦let m = Meter::new(n);
    println!("{}", m.reading());⟧
    m.ticks
}

pub fn two(n: u32) -> u32 {
    ⟦let m = Meter::new(n);
    println!("{}", m.reading());⟧
    m.ticks + 1
}
)",
       Outcome::Builds, "(n: u32) -> Meter {"},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const WorkspaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    if (rustc) {
      // Both texts are compiled as one source, which is why the cases can name `Meter` without
      // importing it. A fixture that doesn't build stops the test, since an edit of it would prove
      // nothing.
      ASSERT_EQ(testing::rustc_errors(*rustc, source.text + other), "")
          << "the fixture itself must build";
    }
    // Holds the declarations of both files, keyed by path, as shared read-only objects. The
    // copies' own file is included under the same `a.rs` that the cluster carries.
    const WorkspaceDeclarations workspace(WorkspaceDeclarations::Files{
        {"meter.rs", std::make_shared<const FileDeclarations>(
                         file_declarations(lang::LanguageId::Rust, other))},
        {"a.rs", std::make_shared<const FileDeclarations>(
                     file_declarations(lang::LanguageId::Rust, source.text))}});
    const auto cluster = cluster_of_sites(kSoundnessClusterId, "a.rs", source.ranges);
    // The control run. It differs from the second plan in the workspace argument alone, so an
    // offer that comes only there must rest on what the workspace declares.
    const auto alone = plan_extract(cluster, source.text, *source.language);
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->has_value()) << "a method no declaration names must not be guessed";
    // The workspace is passed by address and is a local of this loop turn, so it outlives the call
    // and no longer.
    const auto plan = plan_extract(cluster, source.text, *source.language, &workspace);
    ASSERT_TRUE(plan.has_value());
    // Accepts two answers in spite of the name. No plan passes, and so does a plan that builds
    // without writing `&Meter`. What this row rules out is lending the value, not the extract as
    // such.
    if (c.with_workspace == Outcome::Withheld) {
      // Moving `m` would be sound only where its drop is shown to run nothing; lending it never.
      if (plan->has_value()) {
        const std::string edited = with_edits_applied(source.text, (*plan)->edits);
        EXPECT_EQ(edited.find("&Meter"), std::string::npos) << edited;
        if (rustc) {
          EXPECT_EQ(testing::rustc_errors(*rustc, edited + other), "") << edited;
        }
      }
      continue;
    }
    ASSERT_TRUE(plan->has_value()) << "the extract was withheld";
    const std::string edited = with_edits_applied(source.text, (*plan)->edits);
    EXPECT_NE(edited.find(c.holds), std::string::npos) << edited;
    if (rustc) {
      // The other file's text is added to the edit unchanged, because the helper's signature now
      // names `Meter` too.
      EXPECT_EQ(testing::rustc_errors(*rustc, edited + other), "") << edited;
    }
  }
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the edits were checked, not built";
}

// What another file of the crate declares says what the copy's file alone cannot, and each
// extract below is withheld without it:
// - a type it declares with `#[derive(Copy)]` is copied when passed and drops nothing;
// - a field read of a struct it declares has the type that declaration writes, through a struct
//   the copy's file never names (`frame.header.kind`): the values are numbers, copied into the
//   helper and read again after it, and a local the copy computes from one drops plainly.
TEST(RustExtractSoundnessTest, AnotherFilesDeclarationsTypeWhatTheCopysFileCannot) {
  struct Case {
    // Serves twice. With `.rs` added it is the file's path in the workspace, and for the compiler
    // it names the module wrapped around the text, which lets `use crate::point::Point;` resolve
    // within a single source.
    std::string_view module; // the other file's module, `crate::{module}`
    // Written the way a module's own file would be, without a `mod` around it. The wrapper is
    // added only for the build.
    std::string_view other;
    std::string_view annotated;
    // `(p: Point) {` shows the value copied: `shift(p)` takes the whole point inside the copy and
    // the caller still reads `p.x` after it, which works only because `Point` is Copy. `(frame:
    // &Frame, size: usize, kind: u8)` shows types found through fields, `kind` by way of
    // `Frame.header` and then `Header.kind`.
    std::string_view holds;
  } cases[] = {
      {"point", R"(
#[derive(Clone, Copy, Debug)]
pub struct Point {
    pub x: i32,
    pub y: i32,
}
)",
       R"(use crate::point::Point;

pub fn shift(p: Point) -> Point {
    Point { x: p.x + 1, y: p.y }
}

pub fn one(p: Point) -> i32 {
    ⟦let q = shift(p);
    println!("{:?}", q);⟧
    p.x
}

pub fn two(p: Point) -> i32 {
    ⟦let q = shift(p);
    println!("{:?}", q);⟧
    p.y
}
)",
       "(p: Point) {"},
      {"frame", R"(
pub struct Header {
    pub kind: u8,
    pub tag: String,
}

pub struct Frame {
    pub header: Header,
    pub len: usize,
}
)",
       R"(use crate::frame::Frame;

fn show(size: usize, kind: u8) {
    println!("{}", size + kind as usize);
}

pub fn one(frame: &Frame) -> usize {
    let size = frame.len;
    let kind = frame.header.kind;
    ⟦let total = frame.len * 2;
    println!("{} {} {}", size, kind, total);
    show(size, kind);⟧
    size + kind as usize
}

pub fn two(frame: &Frame) -> usize {
    let size = frame.len;
    let kind = frame.header.kind;
    ⟦let total = frame.len * 2;
    println!("{} {} {}", size, kind, total);
    show(size, kind);⟧
    size * 3 + kind as usize
}
)",
       "(frame: &Frame, size: usize, kind: u8)"},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const auto source = parse_annotated("rust", c.annotated);
    const WorkspaceDeclarations workspace(WorkspaceDeclarations::Files{
        {std::string(c.module) + ".rs", std::make_shared<const FileDeclarations>(file_declarations(
                                            lang::LanguageId::Rust, std::string(c.other)))},
        {"a.rs", std::make_shared<const FileDeclarations>(
                     file_declarations(lang::LanguageId::Rust, source.text))}});
    const auto cluster = cluster_of_sites(kSoundnessClusterId, "a.rs", source.ranges);
    // Run without the workspace first. From this file alone it isn't known that `Point` is Copy,
    // and `size` and `kind` are just fields of a struct declared elsewhere, so neither case can be
    // offered yet.
    const auto alone = plan_extract(cluster, source.text, *source.language);
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->has_value()) << "the file alone must not be taken to say it";
    const auto plan = plan_extract(cluster, source.text, *source.language, &workspace);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->has_value()) << "the extract was withheld";
    const std::string edited = with_edits_applied(source.text, (*plan)->edits);
    EXPECT_NE(edited.find(c.holds), std::string::npos) << edited;
    // Goes on to the next case instead of skipping the test at once, so both plans and both texts
    // are checked without a compiler too.
    if (!rustc)
      continue;
    // For the first case this yields `pub mod point {`, the text of the struct and a closing
    // brace. Added after the source, it gives the crate the module that its `use` asks for.
    const std::string module =
        "pub mod " + std::string(c.module) + " {" + std::string(c.other) + "}\n";
    // Expected and not asserted, so the edit is built even if the fixture fails. Seeing both
    // results tells a broken fixture from a broken edit.
    EXPECT_EQ(testing::rustc_errors(*rustc, source.text + module), "") << "the fixture must build";
    EXPECT_EQ(testing::rustc_errors(*rustc, edited + module), "") << edited;
  }
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the edits were checked, not built";
}

// A trait that takes `self` in `len` poisons `v.len()` only for the crates that can reach it: the
// copies' crate sees it when it depends on the trait's crate, and not when the crates are
// unrelated.
TEST(RustExtractSoundnessTest, AMethodOfACrateTheCopiesCannotReachProvesNothing) {
  // Shared by both cases. `v` is an owned vector that is read again by `v.len()` after each copy,
  // so a helper that took it by value would leave the caller without it. The offer depends on
  // showing that `len` only borrows.
  const auto source = parse_annotated("rust", R"(pub fn one(v: Vec<u32>, n: usize) -> usize {
    ⟦let k = v.len();
    println!("{}", k + n);⟧
    v.len()
}

pub fn two(v: Vec<u32>, n: usize) -> usize {
    ⟦let k = v.len();
    println!("{}", k + n);⟧
    v.len() + 1
}
)");
  // The receiver is what matters. A `len` that takes `self` would consume the value, so where this
  // trait may be in reach the method's name alone no longer proves that the call in the copy
  // borrows.
  const std::string_view measure = "pub trait Measure { fn len(self) -> usize; }\n";
  struct Case {
    std::string_view name;
    // The manifest text of the crate that holds the copies. The dependency section is the only
    // difference between the two cases.
    std::string_view copies_manifest;
    bool offered;
  } cases[] = {
      {"unrelated crates", "[package]\nname = \"app\"\n", true},
      {"the copies' crate depends on the trait's",
       "[package]\nname = \"app\"\n[dependencies]\nmeasure = { path = \"../measure\" }\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trait's file is in the workspace in both cases, so its mere presence can't be what
    // decides. Files and manifests are tied together by directory, `app` and `measure`, and the
    // plan must ask whether the first crate depends on the second before it lets that `len` count.
    const WorkspaceDeclarations workspace(
        WorkspaceDeclarations::Files{
            {"app/src/lib.rs", std::make_shared<const FileDeclarations>(
                                   file_declarations(lang::LanguageId::Rust, source.text))},
            {"measure/src/lib.rs", std::make_shared<const FileDeclarations>(
                                       file_declarations(lang::LanguageId::Rust, measure))}},
        RustCrates{"",
                   {{"app", cargo::read_cargo_manifest(c.copies_manifest)},
                    {"measure", cargo::read_cargo_manifest("[package]\nname = \"measure\"\n")}}});
    const auto cluster = cluster_of_sites(kSoundnessClusterId, "app/src/lib.rs", source.ranges);
    // There is no separate control run here, as the two cases control each other: same text, same
    // workspace files, opposite answers.
    const auto plan = plan_extract(cluster, source.text, *source.language, &workspace);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->has_value(), c.offered);
    // Needed because the check above doesn't stop the test. After a wrong answer the plan may or
    // may not be there, and only one that is there can be read.
    if (plan->has_value()) {
      const std::string edited = with_edits_applied(source.text, (*plan)->edits);
      // Nothing is compiled in this test, so the signature itself has to show that the vector is
      // lent and not moved.
      EXPECT_NE(edited.find("v: &Vec<u32>"), std::string::npos) << edited;
    }
  }
}

// A copy that returns from its function, leaves its loop, or assigns a variable of it, runs in
// the helper as it ran in place: the call returns what the copy returned, breaks or continues
// where it did, and takes back what it assigned. Each
// program is built and run before and after the edit and must print the same.
TEST(RustExtractSoundnessTest, ReturnsAndAssignmentsReachTheCallerUnchanged) {
  // Each row is a whole program whose edit must be offered. Rows without an exit belong here as
  // well. In the `'scan` row the copy opens the labelled loop itself, so the break stays inside
  // the helper and only `found` comes back: `one(&[3, 16, 9])` stops at 16 with 4, and `two(&[2,
  // 5])` finds no square and gives 0 + 1 = 1.
  struct Case {
    std::string_view name;
    // `main` takes part in the comparison, since it prints what the functions return. It picks the
    // inputs, so an exit it never triggers would be built but not run.
    std::string_view annotated; // the copies' functions; `main` calls them
    // The call as written, because it shows how the exit travels. A value returned early is an
    // Option, tested with `if let Some(value)`; a bare return needs just `is_some()`. A lone break
    // is tested with `is_break()`. Where a local has to come back as well, the call is a match on
    // ControlFlow: Continue carries the local and Break the exit.
    std::string_view holds;     // a text the edited file must hold
  };
  // In the first row `one(&[3, 4])` prints `small 3` and gives the length 2, and `one(&[30])`
  // leaves early with 60. `two(&[5])` gives 1 + 1 = 2, and `two(&[50, 1])` leaves with 100. The
  // last line printed is therefore `2 60 2 100`. If the return were lost at the call, the second
  // number would be 1 and the fourth 3.
  const Case cases[] = {
      {"a value returned early, from a function that goes on",
       R"(pub fn one(v: &[u32]) -> u32 {
    println!("one");
    ⟦let first: u32 = v[0];
    if first > 10 {
        return first * 2;
    }
    println!("small {}", first);⟧
    v.len() as u32
}

pub fn two(v: &[u32]) -> u32 {
    ⟦let first: u32 = v[0];
    if first > 10 {
        return first * 2;
    }
    println!("small {}", first);⟧
    v.len() as u32 + 1
}

fn main() {
    println!("{} {} {} {}", one(&[3, 4]), one(&[30]), two(&[5]), two(&[50, 1]));
}
)",
       "if let Some(value) = extracted_from_cluster_5eed00(v) { return value; }"},
      {"a bare return in a loop",
       R"(pub fn one(v: &[i32]) {
    ⟦for x in v {
        if *x < 0 {
            return;
        }
        println!("{}", x);
    }⟧
    println!("all of one");
}

pub fn two(v: &[i32]) {
    ⟦for x in v {
        if *x < 0 {
            return;
        }
        println!("{}", x);
    }⟧
    println!("all of two");
}

fn main() {
    one(&[1, 2]);
    one(&[1, -2, 3]);
    two(&[-1]);
    two(&[4]);
}
)",
       "if extracted_from_cluster_5eed00(v).is_some() { return; }"},
      {"a return beside a local the function reads afterwards",
       R"(pub fn one(v: &[u32]) -> u32 {
    ⟦let n: u32 = v.iter().sum();
    if n == 0 {
        return 7;
    }⟧
    n + 1
}

pub fn two(v: &[u32]) -> u32 {
    ⟦let n: u32 = v.iter().sum();
    if n == 0 {
        return 7;
    }⟧
    n * 3
}

fn main() {
    println!("{} {} {} {}", one(&[]), one(&[2, 3]), two(&[0]), two(&[4]));
}
)",
       "std::ops::ControlFlow::Break(value) => return value };"},
      {"a return that ends the function's body",
       R"(pub fn one(v: &[u32]) -> u32 {
    println!("one");
    ⟦if v.is_empty() {
        return 0;
    }
    v[0] + 1⟧
}

pub fn two(v: &[u32]) -> u32 {
    println!("two");
    ⟦if v.is_empty() {
        return 0;
    }
    v[0] + 1⟧
}

fn main() {
    println!("{} {} {}", one(&[]), one(&[5]), two(&[9]));
}
)",
       "    extracted_from_cluster_5eed00(v)\n}"},
      {"a number the copy adds to",
       R"(pub fn one(v: &[u32]) -> u32 {
    let mut total: u32 = 1;
    ⟦for x in v {
        total += x;
    }
    println!("{}", total);⟧
    total
}

pub fn two(v: &[u32]) -> u32 {
    let mut total: u32 = 2;
    ⟦for x in v {
        total += x;
    }
    println!("{}", total);⟧
    total * 2
}

fn main() {
    println!("{} {}", one(&[1, 2]), two(&[3]));
}
)",
       "total = extracted_from_cluster_5eed00(v, total);"},
      {"a string the copy replaces, and a return",
       R"(pub fn one(words: &[&str]) -> usize {
    let mut text = String::from("<");
    ⟦for w in words {
        if w.is_empty() {
            return 0;
        }
        text = text + w;
    }⟧
    println!("{}", text);
    text.len()
}

pub fn two(words: &[&str]) -> usize {
    let mut text = String::from("[");
    ⟦for w in words {
        if w.is_empty() {
            return 0;
        }
        text = text + w;
    }⟧
    println!("{}", text);
    text.len() + 1
}

fn main() {
    println!("{} {} {}", one(&["a", "b"]), one(&["a", ""]), two(&["c"]));
}
)",
       "text = match extracted_from_cluster_5eed00(words, text) {"},
      {"a break and a continue out to the caller's loop",
       R"(pub fn one(v: &[i32]) -> usize {
    let mut seen = 0;
    for i in 0..v.len() {
        let x: i32 = v[i];
        ⟦println!("at {}", x);
        if x < 0 {
            break;
        }
        if x % 2 == 0 {
            continue;
        }⟧
        seen += 1;
    }
    seen
}

pub fn two(v: &[i32]) -> usize {
    let mut seen = 0;
    for i in 0..v.len() {
        let x: i32 = v[i];
        ⟦println!("at {}", x);
        if x < 0 {
            break;
        }
        if x % 2 == 0 {
            continue;
        }⟧
        seen += 2;
    }
    seen
}

fn main() {
    println!("{} {}", one(&[1, 2, 3, -1, 5]), two(&[2, 3, 7]));
}
)",
       "std::ops::ControlFlow::Break(false) => continue };"},
      {"a copy that ends in a continue, after a name it assigns",
       R"(pub fn one(v: &[u32]) -> u32 {
    let mut total: u32 = 0;
    for i in 0..v.len() {
        let x: u32 = v[i];
        if x > 2 {
            ⟦total += x;
            println!("big {}", x);
            continue;⟧
        }
        println!("small");
    }
    total
}

pub fn two(v: &[u32]) -> u32 {
    let mut total: u32 = 1;
    for i in 0..v.len() {
        let x: u32 = v[i];
        if x > 3 {
            ⟦total += x;
            println!("big {}", x);
            continue;⟧
        }
        println!("small");
    }
    total * 2
}

fn main() {
    println!("{} {}", one(&[1, 3, 9]), two(&[4, 2]));
}
)",
       "total = extracted_from_cluster_5eed00(total, x); continue;"},
      {"a labelled loop the copy opens and leaves itself",
       R"(pub fn one(v: &[u32]) -> u32 {
    println!("one");
    ⟦let mut found: u32 = 0;
    'scan: for x in v.iter() {
        for d in 1..*x {
            if d * d == *x {
                found = d;
                break 'scan;
            }
        }
    }⟧
    found
}

pub fn two(v: &[u32]) -> u32 {
    println!("two");
    ⟦let mut found: u32 = 0;
    'scan: for x in v.iter() {
        for d in 1..*x {
            if d * d == *x {
                found = d;
                break 'scan;
            }
        }
    }⟧
    found + 1
}

fn main() {
    println!("{} {}", one(&[3, 16, 9]), two(&[2, 5]));
}
)",
       "let mut found = extracted_from_cluster_5eed00(v);"},
      {"a break that ends the loop's body",
       R"(pub fn one(v: &[u32]) -> u32 {
    let mut i = 0;
    loop {
        let x: u32 = v[i];
        i += 1;
        ⟦println!("{}", x);
        if x > 5 {
            break;
        }⟧
    }
    i as u32
}

pub fn two(v: &[u32]) -> u32 {
    let mut i = 1;
    loop {
        let x: u32 = v[i];
        i += 1;
        ⟦println!("{}", x);
        if x > 5 {
            break;
        }⟧
    }
    i as u32
}

fn main() {
    println!("{} {}", one(&[1, 2, 9, 4]), two(&[7, 3, 8]));
}
)",
       "if extracted_from_cluster_5eed00(x).is_break() { break; }"},
      {"a labelled break from a loop the copy opens, beside a local handed back",
       R"(pub fn one(rows: &[Vec<u32>]) -> u32 {
    let mut seen: u32 = 0;
    'rows: for i in 0..rows.len() {
        ⟦let row: &Vec<u32> = &rows[i];
        let width: usize = row.len();
        for x in row.iter() {
            if *x == 0 {
                break 'rows;
            }
        }⟧
        seen += width as u32;
    }
    seen
}

pub fn two(rows: &[Vec<u32>]) -> u32 {
    let mut seen: u32 = 1;
    'rows: for i in 0..rows.len() {
        ⟦let row: &Vec<u32> = &rows[i];
        let width: usize = row.len();
        for x in row.iter() {
            if *x == 0 {
                break 'rows;
            }
        }⟧
        seen += 2 * width as u32;
    }
    seen
}

fn main() {
    println!("{} {}", one(&[vec![1, 2], vec![3, 0], vec![4]]), two(&[vec![5], vec![6, 7]]));
}
)",
       "match extracted_from_cluster_5eed00(rows, i) { std::ops::ControlFlow::Continue(value) => "
       "value, std::ops::ControlFlow::Break(()) => break 'rows };"},
      {"a copy that ends in a return",
       R"(pub fn one(x: i32) -> i32 {
    println!("one");
    ⟦let mut root = 0;
    while root * root < x {
        root += 1;
    }
    return root;⟧
}

pub fn two(x: i32) -> i32 {
    println!("two");
    ⟦let mut root = 0;
    while root * root < x {
        root += 1;
    }
    return root;⟧
}

fn main() {
    println!("{} {}", one(17), two(4));
}
)",
       "return extracted_from_cluster_5eed00(x);"},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    // A copy that returns on its last statement needs no wrapper around the value, and its call
    // reads `return extracted_from_cluster_5eed00(x);`. With `one(17)` the root climbs to 5, as 4
    // * 4 = 16 is still below 17 and 25 isn't; with `two(4)` it stops at 2. A copy that ends in
    // `continue` after changing `total` is alike: the helper returns the new total and the
    // `continue` is written out after the call.
    const auto plan = plan_extract(cluster_of_sites(kSoundnessClusterId, "a.rs", source.ranges),
                                   source.text, *source.language);
    ASSERT_TRUE(plan.has_value());
    // Unlike the first table, this one has no refused rows, so a plan without an edit is an error
    // and the lines below can rely on it.
    ASSERT_TRUE(plan->has_value()) << "the extract was withheld";
    // Break and continue in one copy have to come back as different answers. `one(&[1, 2, 3, -1,
    // 5])` counts 1, skips 2, counts 3 and breaks at -1, which gives 2. If the continue at 2 were
    // carried out as a break, the result would be 1. The expected text holds
    // `std::ops::ControlFlow::Break(false) => continue` for that reason.
    const std::string edited = with_edits_applied(source.text, (*plan)->edits);
    // The `'rows` case shows a break that leaves two loops, the inner one being part of the copy.
    // In the helper it turns into a returned `Break(())`, and the label is written at the call,
    // where the outer loop still is. For the rows `[1, 2]`, `[3, 0]` and `[4]` the first adds its
    // width 2 and the second leaves the loop, so `one` gives 2.
    EXPECT_NE(edited.find(c.holds), std::string::npos) << edited;
    // These programs run as they are edited, with no step that fills in a type, so a placeholder
    // left in the text could fail the build for a reason unrelated to the exits tested here.
    EXPECT_EQ(edited.find("KovrixTodo"), std::string::npos) << edited;
    if (!rustc)
      continue;
    // Both are filled by the run below with what the program printed.
    std::string before;
    std::string after;
    // Asserted, as the comparison needs a real output to start from. Two programs that both failed
    // to run could otherwise leave two equal, empty texts.
    ASSERT_EQ(testing::rustc_run_errors(*rustc, source.text, before), "");
    EXPECT_EQ(testing::rustc_run_errors(*rustc, edited, after), "") << edited;
    // An edit can compile and still go wrong. In the row that adds to `total`, `one(&[1, 2])`
    // starts from 1 and returns 4. With the `total = ` in front of the call left out it would
    // still build but return 1, and only the printed text would show it. In the row that replaces
    // a string, `text` moves into the helper and the new string has to come back: `<ab` gives the
    // length 3.
    EXPECT_EQ(after, before) << edited;
  }
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the edits were checked, not built";
}

// A macro the crate defines itself is read where the workspace holds it: one whose arms cannot
// leave moves into the helper, and the program prints what it printed. One that returns, writes
// the variable its caller passed, never completes where the copy ends, or invokes a macro of the
// crate that applies `?` keeps the extract withheld, as does one the helper's place would come
// before.
TEST(RustExtractSoundnessTest, TheCratesOwnMacrosThatCannotLeaveMoveIntoTheHelper) {
  // `#[macro_use] mod macros;` stands before `mod a;` because a `macro_rules!` macro is in scope
  // only in the text after its definition. With the two swapped, `a.rs` couldn't invoke these
  // macros and no fixture would run.
  const std::string main_rs =
      "#[macro_use]\nmod macros;\nmod a;\n\nfn main() {\n    a::run();\n}\n";
  // `note!` only prints, so it may move. `bail_if!` holds a return, `parse_or_leave!` applies `?`,
  // `bump!` writes the variable handed to it, and `fail!` panics. `checked!` shows none of this in
  // its own arm; it leaves only through the macro it invokes, so the arms have to be followed from
  // one macro to the next.
  const std::string macros_rs = R"(macro_rules! note {
    ($($arg:tt)*) => {
        println!("[note] {}", format_args!($($arg)*))
    };
}

macro_rules! bail_if {
    ($c:expr) => {
        if $c {
            return None;
        }
    };
}

macro_rules! parse_or_leave {
    ($e:expr) => {
        $e.parse::<u32>().ok()?
    };
}

macro_rules! bump {
    ($x:ident) => {
        $x += 1
    };
}

macro_rules! fail {
    ($m:expr) => {
        panic!("failed: {}", $m)
    };
}

macro_rules! checked {
    ($e:expr) => {
        parse_or_leave!($e)
    };
}
)";
  struct Case {
    std::string_view name;
    // In the `shout!` row the copies sit in `impl Show for Gauge`, which can't take a method that
    // the trait doesn't declare. The inherent `impl Gauge` could, but it stands above
    // `macro_rules! shout`, where the macro isn't defined yet.
    std::string_view annotated;
    // Names the reason as well as the refusal, so a row can't pass by being withheld for some
    // other cause. `local_item` belongs to the macro that `a.rs` defines itself; the other refused
    // rows expect `macro_exit`.
    std::string_view withheld_for; // empty: offered
  } cases[] = {
      {"a macro that only prints", R"(pub fn first(n: u32) -> u32 {
    ⟦let doubled = n * 2;
    note!("doubled {}", doubled);⟧
    n + 1
}

pub fn second(n: u32) -> u32 {
    ⟦let doubled = n * 2;
    note!("doubled {}", doubled);⟧
    n + 2
}

pub fn run() {
    println!("{} {}", first(3), second(4));
}
)",
       ""},
      {"a macro that writes the caller's variable", R"(pub fn first(n: u32) -> u32 {
    let mut k = n;
    ⟦let doubled = n * 2;
    bump!(k);
    println!("{}", doubled);⟧
    k
}

pub fn second(n: u32) -> u32 {
    let mut k = n;
    ⟦let doubled = n * 2;
    bump!(k);
    println!("{}", doubled);⟧
    k + 1
}

pub fn run() {
    println!("{} {}", first(3), second(4));
}
)",
       "macro_exit"},
      {"a macro the helper's place would come before", R"(pub struct Gauge {
    pub level: u32,
}

impl Gauge {
    pub fn new() -> Self {
        Gauge { level: 2 }
    }
}

macro_rules! shout {
    ($n:expr) => {
        println!("{}!", $n)
    };
}

pub trait Show {
    fn show(&self) -> u32;
    fn show_twice(&self) -> u32;
}

impl Show for Gauge {
    fn show(&self) -> u32 {
        ⟦let doubled = self.level * 2;
        shout!(doubled);⟧
        1
    }

    fn show_twice(&self) -> u32 {
        ⟦let doubled = self.level * 2;
        shout!(doubled);⟧
        2
    }
}

pub fn run() {
    let g = Gauge::new();
    println!("{} {}", g.show(), g.show_twice());
}
)",
       "local_item"},
      {"a macro that never completes, which the function's end relies on",
       R"(pub fn first(n: u32) -> u32 {
    if n < 100 {
        return n + 1;
    }
    ⟦let doubled = n * 2;
    fail!(doubled);⟧
}

pub fn second(n: u32) -> u32 {
    if n < 200 {
        return n + 2;
    }
    ⟦let doubled = n * 2;
    fail!(doubled);⟧
}

pub fn run() {
    println!("{} {}", first(3), second(4));
}
)",
       "macro_exit"},
      {"a macro that returns", R"(pub fn first(n: u32) -> Option<u32> {
    ⟦let half = n / 2;
    bail_if!(half > 10);⟧
    Some(n + 1)
}

pub fn second(n: u32) -> Option<u32> {
    ⟦let half = n / 2;
    bail_if!(half > 10);⟧
    Some(n + 2)
}

pub fn run() {
    println!("{:?} {:?}", first(30), second(4));
}
)",
       "macro_exit"},
      {"a macro that invokes one applying ?", R"(pub fn first(s: &str) -> Option<u32> {
    ⟦let t = s.trim();
    let v = checked!(t);
    println!("{}", v);⟧
    Some(1)
}

pub fn second(s: &str) -> Option<u32> {
    ⟦let t = s.trim();
    let v = checked!(t);
    println!("{}", v);⟧
    Some(2)
}

pub fn run() {
    println!("{:?} {:?}", first("x"), second(" 7 "));
}
)",
       "macro_exit"},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    std::string before;
    // The crate is built from three files and not from one joined text, because the order of the
    // `mod` lines in `main.rs` is what brings the macros into scope.
    if (rustc) {
      ASSERT_EQ(
          testing::rustc_run_errors(
              *rustc,
              {{"src/main.rs", main_rs}, {"src/macros.rs", macros_rs}, {"src/a.rs", source.text}},
              before),
          "")
          << "the fixture itself must run";
    }
    // Holds the same three files under the same paths as the build, so the plan and the compiler
    // judge the same crate.
    WorkspaceDeclarations::Files files;
    // Spelling out the type of the first pair lets the type of the braced list be deduced; the
    // other two pairs are converted to it. The texts are held as views of strings that outlive the
    // loop.
    for (const auto& [path, text] :
         {std::pair<std::string, std::string_view>{"src/main.rs", main_rs},
          {"src/macros.rs", macros_rs},
          {"src/a.rs", source.text}})
      files.emplace(path, std::make_shared<const FileDeclarations>(
                              file_declarations(lang::LanguageId::Rust, text)));
    const WorkspaceDeclarations workspace(std::move(files));
    const auto cluster = cluster_of_sites(kSoundnessClusterId, "src/a.rs", source.ranges);
    // Without the workspace the macro is unknown, and unknown macros may leave.
    const auto alone = plan_extract(cluster, source.text, *source.language);
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->has_value());
    // Created after the control run on purpose. That run is refused as well and may log a reason
    // of its own, which would upset the count of exactly one further down.
    kovrix::testing::LogLines log;
    const auto plan = plan_extract(cluster, source.text, *source.language, &workspace);
    ASSERT_TRUE(plan.has_value());
    // Asserted in both directions: an offered plan is dereferenced below, and a refused one has to
    // have logged its reason.
    ASSERT_EQ(plan->has_value(), c.withheld_for.empty());
    if (!c.withheld_for.empty()) {
      // The search text includes both quotes, so a longer reason that merely begins with the same
      // word doesn't match. A reason logged twice fails just like one that wasn't logged.
      EXPECT_EQ(log.count("reason=\"" + std::string(c.withheld_for) + "\""), 1U);
      continue;
    }
    const std::string edited = with_edits_applied(source.text, (*plan)->edits);
    // Looks only for the start of the helper's name. Which signature comes out is left open here,
    // since the run below compares what the program does.
    EXPECT_NE(edited.find("extracted_from_cluster_"), std::string::npos) << edited;
    if (rustc) {
      std::string after;
      // Only `a.rs` is replaced. The other two files stay as they were, so the run also shows that
      // `note!` can be reached from where the helper was put.
      ASSERT_EQ(testing::rustc_run_errors(
                    *rustc,
                    {{"src/main.rs", main_rs}, {"src/macros.rs", macros_rs}, {"src/a.rs", edited}},
                    after),
                "")
          << edited;
      // For the one offered row both runs print `[note] doubled 6`, `[note] doubled 8` and then `4
      // 6`: `first(3)` doubles 3 and returns 3 + 1, `second(4)` doubles 4 and returns 4 + 2.
      EXPECT_EQ(after, before);
    }
  }
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the edits were checked, not built";
}

// A local bound to a call of the crate's own code takes the type the called function's
// declaration, in another file, writes: handed back, assigned back or dropped in the helper, the
// program prints what it printed. Where a declaration in reach returns a borrow, another type
// under the same name, or a type the copies' file cannot name, the extract stays withheld.
TEST(RustExtractSoundnessTest, ACallOfTheCratesOwnCodeIsTypedByItsDeclaration) {
  // The modules are siblings, so `a.rs` reaches the other two through `crate::bits::...` or a
  // `use`, and names nothing from them otherwise.
  const std::string main_rs = "mod a;\nmod bits;\nmod shapes;\n\nfn main() {\n    a::run();\n}\n";
  // The four refused rows draw on this file. `first_word` returns a borrow, `span_of` a type with
  // a lifetime, and `mask_of` a type that `a.rs` doesn't import. `size` exists twice, as `u64` in
  // `wide` and as `u32` in `narrow`, so its name alone settles nothing. `div_rem` and `count_of`
  // return plain numbers and can lend their types to a helper.
  const std::string bits_rs = R"(pub fn div_rem(n: usize, d: usize) -> (usize, usize) {
    (n / d, n % d)
}

pub fn first_word(s: &str) -> &str {
    s.split(' ').next().unwrap_or("")
}

pub struct Span<'a> {
    pub text: &'a str,
}

pub fn span_of<'a>(s: &'a str) -> Span<'a> {
    Span { text: s }
}

pub struct Mask {
    pub bits: u32,
}

pub fn mask_of(n: usize) -> Mask {
    Mask { bits: n as u32 }
}

pub fn count_of(n: usize) -> u32 {
    n as u32 * 3
}

pub mod wide {
    pub fn size(n: usize) -> u64 {
        n as u64 * 2
    }
}

pub mod narrow {
    pub fn size(n: usize) -> u32 {
        n as u32
    }
}
)";
  // `Settings` derives Default, so no written signature says what `Settings::default()` returns
  // and the derive has to tell it. `Gauge::parse` returns a Result whose error type `a.rs` doesn't
  // import. `unwrap` leaves just the `Gauge`, which `a.rs` does import, so the helper can be given
  // a return type without naming the error.
  const std::string shapes_rs = R"(#[derive(Debug, Clone, Copy)]
pub struct Point {
    pub x: i64,
    pub y: i64,
}

#[derive(Debug, Default)]
pub struct Settings {
    pub depth: u32,
    pub name: String,
}

pub struct Walker {
    pub step: i64,
}

impl Walker {
    pub fn corner(&self) -> Point {
        Point { x: self.step, y: -self.step }
    }
}

#[derive(Debug)]
pub struct Unreadable;

#[derive(Debug)]
pub struct Gauge {
    pub level: u32,
}

impl Gauge {
    pub fn parse(text: &str) -> Result<Self, Unreadable> {
        text.trim().parse().map(|level| Gauge { level }).map_err(|_| Unreadable)
    }
}
)";
  struct Case {
    std::string_view name;
    // In the first row 19 divided by 8 gives 2 and 3, so `one` returns 2 * 10 + 3 = 23, and 45
    // gives 5 and 5, so `two` returns 10. Both parts are read after the copy, so the helper has to
    // return the pair. The type in `-> (usize, usize) {` is written only at `div_rem`, in the
    // other file.
    std::string_view annotated;  // src/a.rs
    // Also marks the kind of row. An offered row must give a text here, since leaving it out would
    // turn it into one that expects a refusal.
    std::string_view holds = {}; // offered: a text the edited file must hold; empty: withheld
  } cases[] = {
      {"a tuple a free function of another file returns, handed back",
       R"(pub fn one(start: usize) -> usize {
    ⟦let (block, rem) = crate::bits::div_rem(start, 8);
    println!("one {} {}", block, rem);⟧
    block * 10 + rem
}

pub fn two(start: usize) -> usize {
    ⟦let (block, rem) = crate::bits::div_rem(start, 8);
    println!("one {} {}", block, rem);⟧
    block + rem
}

pub fn run() {
    println!("{} {}", one(19), two(45));
}
)",
       "-> (usize, usize) {"},
      {"a struct a method of self returns, handed back", R"(use crate::shapes::{Point, Walker};

impl Walker {
    pub fn one(&self) -> i64 {
        ⟦let p = self.corner();
        println!("corner {:?}", p);⟧
        p.x + 1
    }

    pub fn two(&self) -> i64 {
        ⟦let p = self.corner();
        println!("corner {:?}", p);⟧
        p.y - 1
    }
}

pub fn run() {
    let w = Walker { step: 3 };
    println!("{} {}", w.one(), w.two());
}
)",
       "(&self) -> Point {"},
      {"a struct a method of a parameter returns, handed back",
       R"(use crate::shapes::{Point, Walker};

pub fn one(w: &Walker) -> i64 {
    ⟦let p = w.corner();
    println!("corner {:?}", p);⟧
    p.x + 1
}

pub fn two(w: &Walker) -> i64 {
    ⟦let p = w.corner();
    println!("corner {:?}", p);⟧
    p.y - 1
}

pub fn run() {
    let w = Walker { step: 4 };
    println!("{} {}", one(&w), two(&w));
}
)",
       "-> Point {"},
      {"a default of a type that derives it, handed back", R"(use crate::shapes::Settings;

pub fn one(depth: u32) -> u32 {
    ⟦let mut s = Settings::default();
    s.depth = depth;
    println!("settings {:?}", s);⟧
    s.depth + 1
}

pub fn two(depth: u32) -> u32 {
    ⟦let mut s = Settings::default();
    s.depth = depth;
    println!("settings {:?}", s);⟧
    s.name.len() as u32
}

pub fn run() {
    println!("{} {}", one(2), two(5));
}
)",
       "-> Settings {"},
      {"what unwrap yields of an associated function's result, whose error type the file cannot "
       "name",
       R"(use crate::shapes::Gauge;

pub fn one(text: &str) -> u32 {
    ⟦let g = Gauge::parse(text).unwrap();
    println!("gauge {:?}", g);⟧
    g.level + 1
}

pub fn two(text: &str) -> u32 {
    ⟦let g = Gauge::parse(text).unwrap();
    println!("gauge {:?}", g);⟧
    g.level * 2
}

pub fn run() {
    println!("{} {}", one(" 4"), two("7 "));
}
)",
       "(text: &str) -> Gauge {"},
      {"a free name the copies assign, bound to a call of the crate",
       R"(pub fn one(n: usize) -> u32 {
    let mut total = crate::bits::count_of(n);
    ⟦total += 1;
    println!("total {}", total);⟧
    total * 2
}

pub fn two(n: usize) -> u32 {
    let mut total = crate::bits::count_of(n);
    ⟦total += 1;
    println!("total {}", total);⟧
    total + 2
}

pub fn run() {
    println!("{} {}", one(3), two(7));
}
)",
       "mut total: u32"},
      {"a tuple the copy drops before the code after it", R"(pub fn one(n: usize) -> usize {
    let k = n + 1;
    ⟦let (q, r) = crate::bits::div_rem(n, 3);
    println!("parts {} {}", q, r);⟧
    println!("after");
    k
}

pub fn two(n: usize) -> usize {
    let k = n + 2;
    ⟦let (q, r) = crate::bits::div_rem(n, 3);
    println!("parts {} {}", q, r);⟧
    println!("after");
    k
}

pub fn run() {
    println!("{} {}", one(10), two(11));
}
)",
       "(n: usize) {"},
      {"a function that returns a borrow", R"(pub fn one(text: &str) -> usize {
    ⟦let w = crate::bits::first_word(text);
    println!("word {}", w);⟧
    w.len()
}

pub fn two(text: &str) -> usize {
    ⟦let w = crate::bits::first_word(text);
    println!("word {}", w);⟧
    w.len() + 1
}

pub fn run() {
    println!("{} {}", one("a b"), two("cd e"));
}
)"},
      {"a function that returns a type with a lifetime", R"(pub fn one(text: &str) -> usize {
    ⟦let s = crate::bits::span_of(text);
    println!("span {}", s.text);⟧
    s.text.len()
}

pub fn two(text: &str) -> usize {
    ⟦let s = crate::bits::span_of(text);
    println!("span {}", s.text);⟧
    s.text.len() + 1
}

pub fn run() {
    println!("{} {}", one("ab"), two("cde"));
}
)"},
      {"two functions of one name with different return types", R"(use crate::bits::wide::size;

pub fn one(n: usize) -> u64 {
    ⟦let s = size(n);
    println!("size {}", s);⟧
    s + 1
}

pub fn two(n: usize) -> u64 {
    ⟦let s = size(n);
    println!("size {}", s);⟧
    s + 2
}

pub fn run() {
    println!("{} {}", one(3), two(4));
}
)"},
      {"a type only the declaring file names", R"(pub fn one(n: usize) -> u32 {
    ⟦let m = crate::bits::mask_of(n);
    println!("mask {}", m.bits);⟧
    m.bits + 1
}

pub fn two(n: usize) -> u32 {
    ⟦let m = crate::bits::mask_of(n);
    println!("mask {}", m.bits);⟧
    m.bits + 2
}

pub fn run() {
    println!("{} {}", one(3), two(4));
}
)"},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    // Builds the file list around one text of `a.rs`, so the fixture and the edited program differ
    // in nothing but that file. It captures by reference and is used only within this loop turn.
    const auto program = [&](const std::string& a_rs) {
      return std::vector<std::pair<std::string, std::string>>{{"src/main.rs", main_rs},
                                                              {"src/bits.rs", bits_rs},
                                                              {"src/shapes.rs", shapes_rs},
                                                              {"src/a.rs", a_rs}};
    };
    std::string before;
    if (rustc) {
      ASSERT_EQ(testing::rustc_run_errors(*rustc, program(source.text), before), "")
          << "the fixture itself must run";
    }
    WorkspaceDeclarations::Files files;
    // The list is a temporary that lives until the loop ends, so `path` and `text` may refer into
    // it. The map keeps its own copy of each path.
    for (const auto& [path, text] : program(source.text))
      files.emplace(path, std::make_shared<const FileDeclarations>(
                              file_declarations(lang::LanguageId::Rust, text)));
    const WorkspaceDeclarations workspace(std::move(files));
    const auto cluster = cluster_of_sites(kSoundnessClusterId, "src/a.rs", source.ranges);
    // Without the workspace no declaration says the type.
    const auto alone = plan_extract(cluster, source.text, *source.language);
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->has_value());
    kovrix::testing::LogLines log;
    const auto plan = plan_extract(cluster, source.text, *source.language, &workspace);
    ASSERT_TRUE(plan.has_value());
    // Must come out as the row says in either direction, because the branch below picks its checks
    // by the row and not by the plan.
    ASSERT_EQ(plan->has_value(), !c.holds.empty());
    if (c.holds.empty()) {
      // One reason covers the four refused rows. In each, a local that the copy declares is read
      // after it, so the helper would have to return it, and no return type can be settled: `w`,
      // `s` and `m` all leave the copy this way.
      EXPECT_EQ(log.count("reason=\"escaping_local\""), 1U);
      continue;
    }
    const std::string edited = with_edits_applied(source.text, (*plan)->edits);
    EXPECT_NE(edited.find(c.holds), std::string::npos) << edited;
    // The declarations in reach write each type in full, so a placeholder here would mean that the
    // other file's declaration wasn't used.
    EXPECT_EQ(edited.find("KovrixTodo"), std::string::npos) << edited;
    if (rustc) {
      std::string after;
      ASSERT_EQ(testing::rustc_run_errors(*rustc, program(edited), after), "") << edited;
      // In the row with `total`, `count_of(3)` is 9, the copy makes it 10 and `one` returns 20;
      // for 7 it is 21, then 22, and `two` returns 24. If the new total weren't taken back at the
      // call, the first result would be 18, although the helper itself had printed `total 10`.
      EXPECT_EQ(after, before);
    }
  }
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the edits were checked, not built";
}

// The macros of quote, syn and log that stay in the code around them move into the helper where
// the copy's crate depends on that crate by its name and the invocation resolves to it; `#name`
// in `quote!` lends the variable, and a bare token there (`return`, `?`, `Self` too) is no code
// and names nothing. Anything else stays withheld as an unknown macro. (The crates are not at
// hand offline, so nothing is built.)
TEST(RustExtractSoundnessTest, OtherCratesMacrosMoveOnlyWhereTheyResolveToThatCrate) {
  // The manifest under which these macros may move. Depending on the crate isn't enough by itself:
  // `syn::braced!` is tried with this same manifest and still refused, because it can leave the
  // function that invokes it.
  constexpr std::string_view kDepends =
      "[package]\nname = \"app\"\n[dependencies]\nquote = \"1\"\nsyn = \"1\"\nlog = \"0.4\"\n";
  // Shared by four rows, so that only the manifest differs between them. The quoted tokens mix
  // `return`, `c?` and `Self` with `#a` and `#b`. Read as code, the first three would be an exit,
  // an error passed on and a type. `c` is also a local of both functions, so taking the bare token
  // for a read would add a third parameter.
  constexpr std::string_view kQuoted = R"(use quote::quote;

pub fn one(a: Ident, b: Ident) -> usize {
    let c = 1;
    ⟦let t = quote! { return #a #b c? Self };
    println!("{}", t);⟧
    c
}

pub fn two(a: Ident, b: Ident) -> usize {
    let c = 2;
    ⟦let t = quote! { return #a #b c? Self };
    println!("{}", t);⟧
    c
}
)";
  struct Case {
    std::string_view name;
    std::string_view annotated;
    std::string_view manifest;
    // Each refused row expects the same reason, `macro_exit`, whether the macro can't be traced to
    // its crate or is known to leave.
    std::string_view withheld_for;           // empty: offered
    // Pieces that must all be present. The parameter list shows the variables taken by reference
    // and the call shows them lent, as in `a: &Ident, b: &Ident)` and `(&a, &b);`. As nothing is
    // compiled here, these texts carry the whole proof.
    std::vector<std::string_view> written{}; // in the edited text
    // `c: ` would be the start of a parameter for the bare token `c`. The search covers the whole
    // edited file, which works because the fixture has no such text of its own.
    std::vector<std::string_view> absent{};  // nowhere in it
  } cases[] = {
      {"quote! lends what it interpolates and reads no bare token",
       kQuoted,
       kDepends,
       "",
       {"a: &Ident, b: &Ident)", "(&a, &b);"},
       {"c: "}},
      {"an interpolated path or callee is lent as well",
       R"(use quote::quote;

pub fn one(ty: Ident, f: Ident) -> usize {
    ⟦let t = quote! { #ty::new(#f(1)) };
    println!("{}", t);⟧
    1
}

pub fn two(ty: Ident, f: Ident) -> usize {
    ⟦let t = quote! { #ty::new(#f(1)) };
    println!("{}", t);⟧
    2
}
)",
       kDepends,
       "",
       {"ty: &Ident, f: &Ident)", "(&ty, &f);"}},
      {"log::debug! lends what it formats",
       R"(pub fn one(x: String) -> String {
    ⟦log::debug!("one {}", x);
    println!("{}", x.len());⟧
    x
}

pub fn two(x: String) -> String {
    ⟦log::debug!("one {}", x);
    println!("{}", x.len());⟧
    x
}
)",
       kDepends,
       "",
       {"x: &String)", "(&x);"}},
      {"a crate that does not depend on quote", kQuoted, "[package]\nname = \"app\"\n",
       "macro_exit"},
      {"a dependency renamed onto quote", kQuoted,
       "[package]\nname = \"app\"\n[dependencies]\nquote = { package = \"quasi\", version = "
       "\"1\" }\n",
       "macro_exit"},
      {"no manifest to read", kQuoted, "[package\n", "macro_exit"},
      {"quote! without an import", R"(pub fn one(a: Ident) -> usize {
    ⟦let t = quote! { #a };
    println!("{}", t);⟧
    1
}

pub fn two(a: Ident) -> usize {
    ⟦let t = quote! { #a };
    println!("{}", t);⟧
    2
}
)",
       kDepends, "macro_exit"},
      {"the crate's own debug! wins over log's", R"(use log::debug;

macro_rules! debug {
    ($($t:tt)*) => {
        return
    };
}

pub fn one(x: u32) {
    ⟦debug!("{}", x);
    println!("{}", x);⟧
}

pub fn two(x: u32) {
    ⟦debug!("{}", x);
    println!("{}", x);⟧
}
)",
       kDepends, "macro_exit"},
      {"syn::braced! applies ?", R"(pub fn one(input: ParseStream) -> Result<u32> {
    let content;
    ⟦let b = syn::braced!(content in input);
    println!("{:?}", b);⟧
    Ok(1)
}

pub fn two(input: ParseStream) -> Result<u32> {
    let content;
    ⟦let b = syn::braced!(content in input);
    println!("{:?}", b);⟧
    Ok(2)
}
)",
       kDepends, "macro_exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    // The manifest is read anew for each row. One row ends inside the `[package` header and
    // expects the same refusal as a crate with no dependency at all: without a manifest that can
    // be read, nothing shows where `quote!` comes from. The renamed row does have the key `quote`,
    // but it points to another package.
    const WorkspaceDeclarations workspace(
        WorkspaceDeclarations::Files{
            {"app/src/lib.rs", std::make_shared<const FileDeclarations>(
                                   file_declarations(lang::LanguageId::Rust, source.text))}},
        RustCrates{"", {{"app", cargo::read_cargo_manifest(c.manifest)}}});
    const auto cluster = cluster_of_sites(kSoundnessClusterId, "app/src/lib.rs", source.ranges);
    // Opened right before the only plan of the row, so the counted lines belong to that plan
    // alone.
    kovrix::testing::LogLines log;
    const auto plan = plan_extract(cluster, source.text, *source.language, &workspace);
    ASSERT_TRUE(plan.has_value());
    // On a wrong answer the last logged entry is shown, which gives the reason for an unexpected
    // refusal. The emptiness test is needed because `back()` on an empty list is undefined.
    ASSERT_EQ(plan->has_value(), c.withheld_for.empty())
        << (log.lines().empty() ? std::string() : log.lines().back());
    // A dependency and an import can still be overruled. In the `debug!` row the file has `use
    // log::debug;` and the manifest lists log, yet the file's own `macro_rules! debug` is what the
    // copies invoke, and its arm is a bare `return`. Moved into a helper, that would leave the
    // helper and not the function.
    if (!c.withheld_for.empty()) {
      EXPECT_EQ(log.count("reason=\"" + std::string(c.withheld_for) + "\""), 1U);
      continue;
    }
    const std::string edited = with_edits_applied(source.text, (*plan)->edits);
    // Each text is checked on its own, and the failure message gives the text sought ahead of the
    // full edit, so all absent pieces are reported in one run.
    for (const std::string_view text : c.written)
      EXPECT_NE(edited.find(text), std::string::npos) << text << "\n" << edited;
    for (const std::string_view text : c.absent)
      EXPECT_EQ(edited.find(text), std::string::npos) << text << "\n" << edited;
  }
}

} // namespace
} // namespace kovrix::core::refactor
