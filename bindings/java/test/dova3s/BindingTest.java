package dova3s; public final class BindingTest { public static void main(String[] a) {} }
