#!/usr/bin/perl
# Derives the case tables of strtools_unicode_case.cpp from the Unicode data that comes with perl and
# writes them to strtools_unicode_case_tables.inc (or the file named as the first argument). Run by hand
# when the tables have to change; the build only reads the committed output.
#
# The tables stop at Unicode 8.0: a mapping is kept only when every code point in it has Age 8.0 or
# older, so a newer perl derives the same tables.
#
#   pairs        simple upper(l) = u together with simple lower(u) = l; everything else (titlecase
#                digraphs, dotted and dotless i, the one-way Greek and Latin forms) is left to the full
#                tables or left alone
#   range tables per direction and window, in code-point order: an alternating entry (delta index 0)
#                starts at c when c and c + 2 map by the unit step (-1 to upper, +1 to lower) and c + 1
#                does not map, and goes on while that holds; otherwise an entry is a maximal run of one
#                delta; an entry covers at most 255 code points
#   full tables  one entry per window code point with an unconditional full mapping other than itself
#                (SpecialCasing.txt) or whose simple mapping is not a pair; neighbours with the same
#                expansion share one entry
use strict;
use warnings;
use Unicode::UCD qw(prop_invmap);

my $MAX_AGE = 8.0;
my $out_path = shift // do { my $d = $0; $d =~ s{[^/]*$}{}; "${d}strtools_unicode_case_tables.inc" };

# ---- Unicode data
my %age_ok;
{
	my ( $ranges, $map ) = prop_invmap('Age');
	for my $i ( 0 .. $#$ranges - 1 ) {
		next if $map->[$i] eq 'Unassigned' || $map->[$i] > $MAX_AGE;
		$age_ok{$_} = 1 for $ranges->[$i] .. $ranges->[ $i + 1 ] - 1;
	}
}

# Simple mappings as code point -> code point, only where they change the code point.
sub simple_map {
	my ($prop) = @_;
	my ( $ranges, $map, $format ) = prop_invmap($prop);
	die "$prop: unexpected format $format\n" unless $format eq 'a';
	my %m;
	for my $i ( 0 .. $#$ranges - 1 ) {
		next unless $map->[$i];
		for my $c ( $ranges->[$i] .. $ranges->[ $i + 1 ] - 1 ) {
			my $to = $map->[$i] + ( $c - $ranges->[$i] );
			$m{$c} = $to if $to != $c;
		}
	}
	return \%m;
}
my $suc = simple_map('Simple_Uppercase_Mapping');
my $slc = simple_map('Simple_Lowercase_Mapping');

# Unconditional full mappings of SpecialCasing.txt: code point -> [ lower ], [ upper ].
my ( %special_lower, %special_upper );
{
	my $file;
	for my $dir (@INC) {
		$file = "$dir/unicore/SpecialCasing.txt";
		last if -r $file;
	}
	open my $fh, '<', $file or die "SpecialCasing.txt not found\n";
	while (<$fh>) {
		s/#.*//;
		my @f = map { s/^\s+|\s+$//gr } split /;/;
		next unless @f >= 4;
		next if @f >= 5 && $f[4] ne '';    # conditional (final sigma, language-specific)
		my $c = hex $f[0];
		$special_lower{$c} = [ map { hex } split ' ', $f[1] ];
		$special_upper{$c} = [ map { hex } split ' ', $f[3] ];
	}
}

sub all_age_ok { !grep { !$age_ok{$_} } @_ }

# ---- pairs
my ( %to_upper, %to_lower );
for my $l ( keys %$suc ) {
	my $u = $suc->{$l};
	next unless defined $slc->{$u} && $slc->{$u} == $l && all_age_ok( $l, $u );
	$to_upper{$l} = $u;
	$to_lower{$u} = $l;
}
my $pair_count = keys %to_upper;

# What the code handles without tables: the Latin-1 fast range and the fixed ranges.
sub in_code_upper {
	my ($c) = @_;
	return $c - 32 if ( $c >= 0x61 && $c <= 0x7A ) || ( $c >= 0xE0 && $c <= 0xFE && $c != 0xF7 );
	return 'stays' if $c < 0xFF;
	return $c - 32 if ( $c >= 0xFF41 && $c <= 0xFF5A ) || ( $c >= 0x118C0 && $c <= 0x118DF );
	return $c - 40 if $c >= 0x10428 && $c <= 0x1044F;
	return $c - 64 if $c >= 0x10CC0 && $c <= 0x10CF2;
	return undef;
}

sub in_code_lower {
	my ($c) = @_;
	return $c + 32 if ( $c >= 0x41 && $c <= 0x5A ) || ( $c >= 0xC0 && $c <= 0xDE && $c != 0xD7 );
	return 'stays' if $c < 0x100;
	return $c + 32 if ( $c >= 0xFF21 && $c <= 0xFF3A ) || ( $c >= 0x118A0 && $c <= 0x118BF );
	return $c + 40 if $c >= 0x10400 && $c <= 0x10427;
	return $c + 64 if $c >= 0x10C80 && $c <= 0x10CB2;
	return undef;
}

# Regions in which each table's window is the span of the code points it maps.
my @pair_regions = ( [ 0x00FF, 0x036F ], [ 0x0370, 0x0FFF ], [ 0x1000, 0x9FFF ], [ 0xA000, 0xFEFF ] );
my @full_upper_regions = ( [ 0x0000, 0x02FF ], [ 0x0300, 0x0FFF ], [ 0x1000, 0xAFFF ], [ 0xF000, 0xFFFF ] );
my @full_lower_regions = ( [ 0x0000, 0x0FFF ], [ 0x1000, 0xFFFF ] );

# Splits the table's code points into its windows; dies on a mapping no window or code path serves.
sub windows_of {
	my ( $name, $map, $regions, $in_code ) = @_;
	my @windows = map { { lo => $_->[0], hi => $_->[1], cps => [] } } @$regions;
	for my $c ( sort { $a <=> $b } keys %$map ) {
		if ($in_code) {
			my $coded = $in_code->($c);
			if ( defined $coded ) {
				die sprintf( "%s: U+%04X maps to U+%04X, the code gives %s\n", $name, $c, $map->{$c}, $coded )
				  if $coded eq 'stays' || $coded != $map->{$c};
				next;
			}
		}
		my ($w) = grep { $c >= $_->{lo} && $c <= $_->{hi} } @windows;
		die sprintf( "%s: U+%04X lies in no window\n", $name, $c ) unless $w;
		push @{ $w->{cps} }, $c;
	}
	for my $w (@windows) {
		die "$name: an empty window\n" unless @{ $w->{cps} };
		$w->{first} = $w->{cps}[0];
		$w->{last} = $w->{cps}[-1];
		die "$name: a window beyond 16 bits\n" if $w->{last} > 0xFFFF;
	}
	return \@windows;
}

# ---- range entries
sub range_entries {
	my ( $map, $window, $unit, $deltas, $delta_index ) = @_;
	my %in = map { $_ => 1 } @{ $window->{cps} };
	my $maps_by = sub { my ( $c, $d ) = @_; $in{$c} && $map->{$c} - $c == $d };
	my @entries;
	my @cps = @{ $window->{cps} };
	my $i = 0;
	while ( $i < @cps ) {
		my $c = $cps[$i];
		my ( $count, $index );
		if ( $maps_by->( $c, $unit ) && $maps_by->( $c + 2, $unit ) && !$in{ $c + 1 } ) {
			my $last = $c;
			while ( $last + 2 - $c < 255 && $maps_by->( $last + 2, $unit ) && !$in{ $last + 1 } ) {
				$last += 2;
			}
			$count = $last - $c + 1;
			$index = 0;
		}
		else {
			my $d = $map->{$c} - $c;
			my $last = $c;
			$last++ while $last + 1 - $c < 255 && $maps_by->( $last + 1, $d );
			$count = $last - $c + 1;
			die sprintf( "U+%04X: a run of the unit step cannot be stored\n", $c ) if $d == $unit && $count > 1;
			unless ( exists $delta_index->{$d} ) {
				$delta_index->{$d} = @$deltas;
				push @$deltas, $d;
			}
			$index = $delta_index->{$d};
		}
		push @entries, [ $c, $count, $index ];
		$i++ while $i < @cps && $cps[$i] < $c + $count;
	}
	return \@entries;
}

sub pair_tables {
	my ( $name, $map, $in_code, $unit ) = @_;
	my $windows = windows_of( $name, $map, \@pair_regions, $in_code );
	# A lone code point that moves by the unit step is an alternating entry of one.
	my @deltas = ($unit);
	my %delta_index = ( $unit => 0 );
	for my $w (@$windows) {
		$w->{entries} = range_entries( $map, $w, $unit, \@deltas, \%delta_index );
	}
	die "$name: more than 256 deltas\n" if @deltas > 256;
	return ( $windows, \@deltas );
}

my ( $upper_windows, $upper_deltas ) = pair_tables( 'upper', \%to_upper, \&in_code_upper, -1 );
my ( $lower_windows, $lower_deltas ) = pair_tables( 'lower', \%to_lower, \&in_code_lower, +1 );

# ---- full tables
sub full_tables {
	my ( $name, $simple, $pairs, $special, $regions, $width ) = @_;
	my %expansion;
	for my $c ( keys %$special ) {
		my @to = @{ $special->{$c} };
		next if @to == 1 && $to[0] == $c;
		next unless all_age_ok( $c, @to );
		$expansion{$c} = \@to;
	}
	for my $c ( keys %$simple ) {
		next if exists $expansion{$c} || exists $pairs->{$c};
		next unless all_age_ok( $c, $simple->{$c} );
		$expansion{$c} = [ $simple->{$c} ];
	}
	my $windows = windows_of( $name, \%expansion, $regions, undef );
	my @rows = ( [ (0) x $width ] );
	my %row_index;
	my $reached = 0;
	for my $w (@$windows) {
		my @entries;
		for my $c ( @{ $w->{cps} } ) {
			my @to = @{ $expansion{$c} };
			die sprintf( "%s: U+%04X expands to more than %d code points\n", $name, $c, $width ) if @to > $width;
			die sprintf( "%s: U+%04X expands beyond 16 bits\n", $name, $c ) if grep { $_ > 0xFFFF } @to;
			my $key = join ' ', @to;
			unless ( exists $row_index{$key} ) {
				$row_index{$key} = @rows;
				push @rows, [ @to, (0) x ( $width - @to ) ];
			}
			my $index = $row_index{$key};
			$reached++ unless exists $pairs->{$c};
			if ( @entries && $entries[-1][0] + $entries[-1][1] == $c && $entries[-1][2] == $index ) {
				$entries[-1][1]++;
			}
			else {
				push @entries, [ $c, 1, $index ];
			}
		}
		$w->{entries} = \@entries;
	}
	die "$name: more than 256 expansions\n" if @rows > 256;
	return ( $windows, \@rows, $reached );
}

my ( $full_upper_windows, $full_upper_rows, $full_upper_reached ) =
  full_tables( 'full upper', $suc, \%to_upper, \%special_upper, \@full_upper_regions, 3 );
my ( $full_lower_windows, $full_lower_rows, $full_lower_reached ) =
  full_tables( 'full lower', $slc, \%to_lower, \%special_lower, \@full_lower_regions, 2 );

# ---- output
open my $out, '>', $out_path or die "$out_path: $!\n";
printf $out "// Case tables of strtools_unicode_case.cpp, generated by strtools_unicode_case_gen.pl from the\n";
printf $out "// Unicode %s data of perl %vd: mappings whose code points all have Age %.1f or older.\n", Unicode::UCD::UnicodeVersion(), $^V, $MAX_AGE;
printf $out "// %d case pairs; %d and %d code points reach the full upper and lower tables. Do not edit.\n", $pair_count,
  $full_upper_reached, $full_lower_reached;

sub emit_entries {
	my ( $name, $entries ) = @_;
	print $out "\nstatic const CaseRange_t $name\[\] = {\n";
	my @items = map { sprintf '{ 0x%04X, %d, %d }', @$_ } @$entries;
	while ( my @line = splice @items, 0, 4 ) {
		print $out "\t", join( ', ', @line ), ",\n";
	}
	print $out "};\n";
}

sub emit_windows {
	my ( $prefix, $windows ) = @_;
	my @names;
	for my $i ( 0 .. $#$windows ) {
		my $name = "${prefix}Ranges$i";
		emit_entries( $name, $windows->[$i]{entries} );
		push @names, $name;
	}
	print $out "\nstatic const CaseWindow_t ${prefix}Windows[] = {\n";
	for my $i ( 0 .. $#$windows ) {
		my $w = $windows->[$i];
		printf $out "\t{ 0x%04X, 0x%04X, %s, %d },\n", $w->{first}, $w->{last}, $names[$i], scalar @{ $w->{entries} };
	}
	print $out "};\n";
}

sub emit_deltas {
	my ( $name, $deltas ) = @_;
	print $out "\nstatic const int32_t $name\[\] = {\n";
	my @items = @$deltas;
	while ( my @line = splice @items, 0, 12 ) {
		print $out "\t", join( ', ', @line ), ",\n";
	}
	print $out "};\n";
}

sub emit_rows {
	my ( $name, $type, $rows ) = @_;
	print $out "\nstatic const $type $name\[\] = {\n";
	my @items = map { '{ ' . join( ', ', map { sprintf '0x%04X', $_ } @$_ ) . ' }' } @$rows;
	while ( my @line = splice @items, 0, 4 ) {
		print $out "\t", join( ', ', @line ), ",\n";
	}
	print $out "};\n";
}

print $out "\n// ---- simple mappings: pair tables (delta index 0: every other code point, by the unit step)\n";
emit_deltas( 's_rgUpperDeltas', $upper_deltas );
emit_windows( 's_rgUpper', $upper_windows );
emit_deltas( 's_rgLowerDeltas', $lower_deltas );
emit_windows( 's_rgLower', $lower_windows );
print $out "\n// ---- full mappings: expansions (row 0 is empty) and the code points that select them\n";
emit_rows( 's_rgFullUpperExpansions', 'CaseExpansion3_t', $full_upper_rows );
emit_windows( 's_rgFullUpper', $full_upper_windows );
emit_rows( 's_rgFullLowerExpansions', 'CaseExpansion2_t', $full_lower_rows );
emit_windows( 's_rgFullLower', $full_lower_windows );
close $out or die "$out_path: $!\n";

printf STDERR "pairs %d; upper %s entries, %d deltas; lower %s entries, %d deltas\n", $pair_count,
  join( ', ', map { scalar @{ $_->{entries} } } @$upper_windows ), scalar @$upper_deltas,
  join( ', ', map { scalar @{ $_->{entries} } } @$lower_windows ), scalar @$lower_deltas;
printf STDERR "full upper %s entries, %d reached; full lower %s entries, %d reached\n",
  join( ', ', map { scalar @{ $_->{entries} } } @$full_upper_windows ), $full_upper_reached,
  join( ', ', map { scalar @{ $_->{entries} } } @$full_lower_windows ), $full_lower_reached;
for my $w ( @$upper_windows, @$lower_windows, @$full_upper_windows, @$full_lower_windows ) {
	printf STDERR "  window %04X-%04X\n", $w->{first}, $w->{last};
}
