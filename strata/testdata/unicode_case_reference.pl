#!/usr/bin/perl
# Prints this machine's Unicode case data for the case-mapping tests, as raw facts without the tables'
# rules (the test applies those itself). Lines, all numbers in hex:
#   A first last     code points of Age 8.0 or older
#   S cp upper lower simple mappings (the code point itself where there is none)
#   U cp cp...       full upper mapping, where it is not the code point itself
#   L cp cp...       full lower mapping, likewise
use strict;
use warnings;
use Unicode::UCD qw(prop_invmap);

my ( $ranges, $map ) = prop_invmap('Age');
for my $i ( 0 .. $#$ranges - 1 ) {
	next if $map->[$i] eq 'Unassigned' || $map->[$i] > 8.0;
	printf "A %X %X\n", $ranges->[$i], $ranges->[ $i + 1 ] - 1;
}

# prop_invmap's "a" and "al" formats: a number is the mapping of the range's first code point and grows
# with the code point; 0 means no mapping; a list maps a single code point.
sub mapping {
	my ( $ranges, $map, $i, $c ) = @_;
	my $m = $map->[$i];
	return ref $m ? [@$m] : $m ? [ $m + $c - $ranges->[$i] ] : [$c];
}

my %simple;
for my $prop (qw(Simple_Uppercase_Mapping Simple_Lowercase_Mapping Uppercase_Mapping Lowercase_Mapping)) {
	my ( $ranges, $map ) = prop_invmap($prop);
	for my $i ( 0 .. $#$ranges - 1 ) {
		next unless ref $map->[$i] || $map->[$i];
		for my $c ( $ranges->[$i] .. $ranges->[ $i + 1 ] - 1 ) {
			my $to = mapping( $ranges, $map, $i, $c );
			next if @$to == 1 && $to->[0] == $c;
			if ( $prop =~ /^Simple_(Upper|Lower)/ ) {
				$simple{$c} //= [ $c, $c ];
				$simple{$c}[ $1 eq 'Upper' ? 0 : 1 ] = $to->[0];
			}
			else {
				printf "%s %X %s\n", $prop =~ /^Upper/ ? 'U' : 'L', $c, join ' ', map { sprintf '%X', $_ } @$to;
			}
		}
	}
}
printf "S %X %X %X\n", $_, @{ $simple{$_} } for sort { $a <=> $b } keys %simple;
