package dova3s; public final class ListingBench { public static void main(String[] a) {} }
