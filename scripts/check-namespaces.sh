#!/usr/bin/env bash
# Checks that every header under src/ declares the namespace of its folder, so
# that a reader who meets `api::events` finds it in src/agent/api and `runtime::
# detail::WaitQueue` in src/runtime/detail. The folder's namespace is its path
# below src/ (below src/agent/ for the agent's modules) joined with "::";
# namespaces nested inside it (`detail`, `files::async`) are fine, and so are
# blocks that only forward-declare another module's classes.
# Usage: scripts/check-namespaces.sh [SRC_DIR]   (default: src/ beside this script)
# Prints each header that breaks the rule and exits 1; prints nothing and exits
# 0 when every header follows it. Run by ctest (the ASan pass of `make test`).
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
[[ -d $src ]] || { echo "check-namespaces: no folder $src" >&2; exit 2; }

# Where the namespace cannot be the folder's name. Each entry is a folder or a
# header below src/, then the namespace it declares instead.
#   agent/log: `log` would clash with the C library's ::log.
#   agent/main: `main` cannot be a namespace beside ::main.
#   protocol/error.hpp: tavorin::Error is the one error type of every layer;
#     it sits in the lowest one.
#   agent/log/version.hpp: agent::version is the program's, kept beside the log
#     that every module may use.
exceptions='
agent/log logging
agent/main agent
protocol/error.hpp tavorin
agent/log/version.hpp agent
'

find "$src" -type f \( -name '*.hpp' -o -name '*.h' -o -name '*.hpp.in' \) -print0 | sort -z |
  SRC="$src" EXCEPTIONS="$exceptions" perl -0 -ne '
    BEGIN {
      our %except;
      for (split /\n/, $ENV{EXCEPTIONS}) { my ($k, $v) = split " "; $except{$k} = $v if $k; }
      our $bad = 0;
    }
    chomp(my $path = $_);
    (my $rel = $path) =~ s{^\Q$ENV{SRC}\E/+}{};
    (my $dir = $rel) =~ s{/[^/]*$}{};
    $dir = "" if $dir eq $rel;
    my $want = $except{$rel} // $except{$dir};
    unless (defined $want) {
      (my $module = $dir) =~ s{^agent(/|$)}{};
      $want = join "::", split m{/}, $module;
    }
    open my $fh, "<", $path or die "$path: $!";
    local $/; my $text = <$fh>; close $fh;
    # Comments, literals and preprocessor lines hold no declarations.
    $text =~ s{//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\x27(?:\\.|[^\x27\\\n])*\x27}{ }gs;
    $text =~ s{^\s*#[^\n]*(?:\\\n[^\n]*)*}{}gm;
    # Top-level namespace blocks, with what each holds.
    my (@blocks, $depth, $open);
    $depth = 0;
    while ($text =~ m{\G(?:(namespace\s+([\w:]+)\s*\{)|(\{)|(\})|.)}gsc) {
      if (defined $1) {
        if ($depth == 0) { $open = {name => $2, start => pos($text)}; }
        $depth++;
      } elsif (defined $3) {
        $depth++;
      } elsif (defined $4) {
        $depth--;
        if ($depth == 0 && $open) {
          $open->{body} = substr($text, $open->{start}, pos($text) - 1 - $open->{start});
          push @blocks, $open; undef $open;
        }
      }
    }
    my @own;
    for my $b (@blocks) {
      (my $body = $b->{body}) =~ s{namespace\s+[\w:]+\s*\{|\}}{ }g;
      my $forward = 1;
      for my $statement (split /;/, $body) {
        next if $statement =~ /^\s*$/;
        next if $statement =~ /^\s*(?:template\s*<[^>]*>\s*)?(?:class|struct|union|enum(?:\s+(?:class|struct))?)\s+\w+(?:\s*:\s*[\w:\s]+)?\s*$/;
        $forward = 0; last;
      }
      push @own, $b->{name} unless $forward;
    }
    my @wrong = grep { $_ ne $want && index($_, "${want}::") != 0 } @own;
    if (!@own) {
      print "$rel: declares nothing in namespace $want\n"; $bad = 1;
    } elsif (@wrong) {
      print "$rel: namespace ", join(", ", @wrong), " in folder of namespace $want\n"; $bad = 1;
    }
    END { exit $bad }
  '
