#!/usr/bin/perl
# Writes the small country databases the geo tests read, in the MaxMind DB
# format: a "sing-geoip" database whose records are plain strings (country
# codes), and a database of another type. No database from elsewhere is
# ever committed.
#
#   perl tools/geoip-testdb/write.pl <output folder>
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: write.pl <output folder>\n";

sub write_db {
  my ($path, $type, $networks) = @_;
  my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => $type,
    languages             => ['en'],
    description           => { en => 'Corvane test database' },
    map_key_type_callback => sub { 'utf8_string' },
    root_data_type        => 'utf8_string',
    # Test networks are documentation and private ranges, which the writer
    # would otherwise leave out.
    remove_reserved_networks => 0,
    # No IPv4-mapped alias: a mapped address must be unmapped by the reader.
    alias_ipv6_to_ipv4       => 0,
  );
  for my $n (@$networks) {
    $tree->insert_network($n->[0], $n->[1]);
  }
  open my $fh, '>:raw', "$path.tmp" or die "$path: $!\n";
  $tree->write_tree($fh);
  close $fh or die "$path: $!\n";
  rename "$path.tmp", $path or die "$path: $!\n";
}

my @networks = (
  ['192.0.2.0/24',    'JP'],
  ['198.51.100.0/24', 'us'],   # lower case: the reader normalises it
  ['203.0.113.0/24',  'EU'],   # not a country
  ['10.0.0.0/8',      'DE'],
  ['2001:db8::/32',   'SG'],
);
write_db("$out/sing-geoip.mmdb", 'sing-geoip', \@networks);
write_db("$out/other-type.mmdb", 'GeoIP2-Country', [['192.0.2.0/24', 'JP']]);
